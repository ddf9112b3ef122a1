// A small HTTP/1.1 server on 127.0.0.1 for tests: an ephemeral port, per-path handlers, optional
// TLS with a self-signed certificate made at start, slow bodies, failure counters and a log of
// every request received.
//
//   testsupport::UpstreamServer up;                       // plain HTTP
//   up.Serve("/pkg.msi", {.body = "payload"});            // fixed reply
//   up.FailFirst("/flaky", 2, {.status = 503}, {.body = "ok"});
//   up.RedirectChain("/hop", 3, {.body = "end"});         // /hop/0 -> /hop/1 -> /hop/2 -> /hop/3
//   up.ServeStrict("/cdn.msi", "payload");              // as a virtual host or CDN would
//   fetch(up.URL("/pkg.msi")); EXPECT_EQ(up.RequestsFor("/pkg.msi").size(), 1u);
//
// Paths are matched without their query; an unknown path is answered 404. The server stops (and
// joins its threads) in its destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The HTTPS upstream is made with OpenSSL, which the Windows build does not link.
#ifdef _WIN32
#define SKIP_WITHOUT_TLS_UPSTREAM() \
  GTEST_SKIP() << "the HTTPS test upstream needs OpenSSL (not in the Windows build)"
#else
#define SKIP_WITHOUT_TLS_UPSTREAM() static_cast<void>(0)
#endif

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;                          // as sent: origin form, query included
  std::string path;                            // target without its query
  std::map<std::string, std::string> headers;  // lower-case names; the last value of each
  std::string body;
  int connection = 0;  // number of the connection it came on (1, 2, ...)

  std::string Header(std::string_view name) const;  // any letter case; empty when absent
};

struct Reply {
  int status = 200;
  std::string reason;  // the status line's reason phrase; empty: the usual one
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Instead of `body`: this many bytes of a repeating pattern (see PatternByte), for large files:
  // bytes generatedOffset, generatedOffset + 1, ... of the pattern of generatedSeed.
  std::int64_t generatedSize = -1;
  std::int64_t generatedOffset = 0;
  int generatedSeed = 0;
  // Close the connection after this many body bytes, the whole length announced: a transfer cut
  // short. -1: never.
  std::int64_t cutAfter = -1;
  // Slow bodies: the body goes out in pieces of chunkSize bytes with chunkDelay between them.
  std::size_t chunkSize = 0;
  std::chrono::milliseconds chunkDelay{0};
  // No Content-Length: the body ends where the connection closes (a generated body of kEndless
  // bytes never ends). Sent with "Connection: close".
  bool noLength = false;
  // Called once after this many body bytes went out, on the server's thread, which goes on with
  // the body when it returns: a test holds a body mid-way. -1: never.
  std::int64_t holdAfter = -1;
  std::function<void()> hold;
  // A pause before the status line.
  std::chrono::milliseconds headerDelay{0};
  // Close the connection without answering.
  bool hangUp = false;
  // A transfer cut short (cutAfter) ends with a reset instead of an orderly close.
  bool reset = false;
  // Called once writing the reply has ended, on the server's thread: `whole` says whether every
  // byte of it went out.
  std::function<void(bool whole)> sent;
};

// A generatedSize that never runs out.
inline constexpr std::int64_t kEndless = INT64_MAX;

// Byte i of a generated body; another seed gives another version of the file.
inline char PatternByte(std::int64_t i, int seed = 0) {
  return static_cast<char>('a' + (i * 7 + i / 4096 + seed) % 26);
}
// Bytes [offset, offset + size) of the pattern of `seed`.
std::string PatternBytes(std::int64_t offset, std::int64_t size, int seed = 0);
// The same bytes written to `out`, for a digest of a large generated file.
void FillPattern(char* out, std::int64_t offset, std::size_t size, int seed = 0);

// A generated file served the way a web server serves a static file.
struct FileOptions {
  std::int64_t size = 0;
  int seed = 0;              // which version of the file
  std::string etag;          // sent as ETag when not empty
  std::string lastModified;  // sent as Last-Modified when not empty
  // Answer "Range: bytes=<first>-" with 206 (416 past the end), and honour If-Range; false: the
  // whole file whatever the request asks.
  bool ranges = true;
  std::int64_t cutEvery = -1;  // every transfer is cut after this many body bytes
};
// The answer of such a file to `r`.
Reply FileReply(const RecordedRequest& r, const FileOptions& file);

using Handler = std::function<Reply(const RecordedRequest&)>;

class UpstreamServer {
 public:
  struct Options {
    // Serve HTTPS with a fresh self-signed certificate for 127.0.0.1 (POSIX builds only: see
    // SKIP_WITHOUT_TLS_UPSTREAM).
    bool tls = false;
    // The loopback address to listen on; another one of 127.0.0.0/8 gives a second "host".
    std::string host = "127.0.0.1";
    // Keep every request for Requests(); false for runs that last hours (RequestCount still
    // counts).
    bool record = true;
  };
  UpstreamServer();
  explicit UpstreamServer(Options options);
  ~UpstreamServer();
  UpstreamServer(const UpstreamServer&) = delete;
  UpstreamServer& operator=(const UpstreamServer&) = delete;

  int Port() const;
  // "http://<host>:<port>" (or https) followed by `pathAndQuery`.
  std::string URL(std::string_view pathAndQuery) const;
  // "<host>:<port>", the Host header a client of URL() sends.
  std::string HostPort() const;

  void Handle(const std::string& path, Handler handler);
  void Serve(const std::string& path, Reply reply);
  // The first `times` requests of `path` get `failure`, the later ones `success`.
  void FailFirst(const std::string& path, int times, Reply failure, Reply success);
  // Serves `body` the way a virtual host or a CDN does: a request whose Host is not HostPort() is
  // answered 421, and a client whose Accept-Encoding names gzip gets the body gzip-coded (HEAD
  // included, with the coded length).
  void ServeStrict(const std::string& path, std::string body);
  // A generated file answered by FileReply.
  void ServeFile(const std::string& path, FileOptions file);
  // `redirects` answers of `status` from prefix/0 on, each pointing at the next (relative
  // Location), then prefix/<redirects> serves `final`.
  void RedirectChain(const std::string& prefix, int redirects, Reply final, int status = 302);

  std::vector<RecordedRequest> Requests() const;
  std::uint64_t RequestCount() const;  // requests received so far, kept or not
  std::vector<RecordedRequest> RequestsFor(std::string_view path) const;
  int Connections() const;  // connections accepted so far
  std::int64_t BodyBytesSent()
      const;  // body bytes written to clients so far, cut transfers included

  // Stops accepting, closes open connections and joins the threads. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A forward proxy on 127.0.0.1 for explicit-proxy tests: absolute-form requests are forwarded and
// CONNECT opens a tunnel, both only to loopback targets. Every request is logged with its
// Proxy-Authorization header.
class ForwardProxy {
 public:
  struct Seen {
    std::string method;
    std::string target;
    std::string proxyAuthorization;
  };
  ForwardProxy();
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  int Port() const;
  // Answer every later request with this status (for example 407) instead of forwarding; 0
  // forwards.
  void RejectWith(int status);
  std::vector<Seen> Requests() const;
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port with nothing listening on it (connections are refused).
int ClosedPort();

// `data` gzip-coded.
std::string Gzip(std::string_view data);

}  // namespace testsupport
