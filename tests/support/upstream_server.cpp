#include "support/upstream_server.h"

// HTTPS comes from OpenSSL, which only the POSIX build links; the Windows build serves plain HTTP.
#ifndef _WIN32
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#endif
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

#ifndef _WIN32
// A fresh key and self-signed certificate for 127.0.0.1, loaded into `ctx`.
void UseSelfSignedCertificate(asio::ssl::context& ctx) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext =
          X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1")) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx.native_handle(), cert);
  SSL_CTX_use_PrivateKey(ctx.native_handle(), key);
  X509_free(cert);
  EVP_PKEY_free(key);
}
#endif

// Accepts connections on a loopback address and runs one thread per connection; Stop closes
// everything.
class Acceptor {
 public:
  using OnConnection = std::function<void(tcp::socket, int id)>;

  explicit Acceptor(OnConnection fn, const std::string& host = "127.0.0.1")
      : address_(asio::ip::make_address(host)),
        acceptor_(io_, tcp::endpoint(address_, 0)),
        fn_(std::move(fn)) {
    if (!address_.is_loopback())
      throw std::invalid_argument("test servers listen on loopback only: " + host);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Loop(); });
  }
  ~Acceptor() { Stop(); }

  int Port() const { return port_; }
  int Connections() const { return count_.load(); }
  bool Stopping() const { return stopping_.load(); }

  // Registers a way to close a connection's socket from another thread.
  void Track(int id, std::function<void()> closer) {
    std::lock_guard l(m_);
    if (stopping_) {
      closer();
      return;
    }
    closers_[id] = std::move(closer);
  }
  void Untrack(int id) {
    std::lock_guard l(m_);
    closers_.erase(id);
  }
  // Tracks a connection for the lifetime of the guard.
  struct Guard {
    Guard(Acceptor& a, int id, std::function<void()> closer) : a(a), id(id) {
      a.Track(id, std::move(closer));
    }
    ~Guard() { a.Untrack(id); }
    Acceptor& a;
    int id;
  };
  // Runs `fn` under the lock Stop closes connections under, so that a connection closing itself
  // does not race with it.
  void Locked(const std::function<void()>& fn) {
    std::lock_guard l(m_);
    fn();
  }
  // Waits up to `d`; returns false when the server is stopping.
  bool Pause(std::chrono::milliseconds d) {
    std::unique_lock l(m_);
    return !cv_.wait_for(l, d, [&] { return stopping_.load(); });
  }

  void Stop() {
    {
      std::lock_guard l(m_);
      if (stopping_.exchange(true)) return;
      for (auto& [id, close] : closers_) close();
      cv_.notify_all();
    }
    // Wake the blocking accept with a connection of our own.
    try {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(address_, static_cast<unsigned short>(port_)));
    } catch (...) {
    }
    if (thread_.joinable()) thread_.join();
    std::vector<Worker> workers;
    {
      std::lock_guard l(m_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.thread.join();
  }

 private:
  void Loop() {
    for (;;) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (stopping_) return;
      if (ec) continue;
      const int id = ++count_;
      std::lock_guard l(m_);
      // Threads of connections that ended are joined here, so a long run does not pile them up.
      std::erase_if(workers_, [](Worker& w) {
        if (!*w.done) return false;
        w.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers_.push_back({done, std::thread([this, id, done, s = std::move(s)]() mutable {
                            try {
                              fn_(std::move(s), id);
                            } catch (...) {
                            }
                            Untrack(id);
                            *done = true;
                          })});
    }
  }

  asio::io_context io_;
  asio::ip::address address_;
  tcp::acceptor acceptor_;
  OnConnection fn_;
  int port_ = 0;
  std::atomic<int> count_{0};
  std::atomic<bool> stopping_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::map<int, std::function<void()>> closers_;
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::vector<Worker> workers_;
  std::thread thread_;
};

void CloseSocket(tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
#ifdef _WIN32
  // A shutdown does not end a read that another thread is blocked in on Windows (it does on POSIX);
  // closing the socket does, so a stopping server need not wait for its clients to hang up.
  s.close(ec);
#endif
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

struct UpstreamServer::Impl {
#ifndef _WIN32
  explicit Impl(Options o) : options(o), ssl(asio::ssl::context::tls_server) {
    if (options.tls) UseSelfSignedCertificate(ssl);
#else
  explicit Impl(Options o) : options(o) {
    if (options.tls)
      throw std::runtime_error(
          "the HTTPS test server needs OpenSSL, which the Windows build lacks");
#endif
    acceptor = std::make_unique<Acceptor>(
        [this](tcp::socket s, int id) { OnConnection(std::move(s), id); }, options.host);
  }

  void OnConnection(tcp::socket s, int id) {
    Acceptor::Guard guard(*acceptor, id, [&s] { CloseSocket(s); });
    if (!options.tls) {
      ServeLoop(s, id);
      return;
    }
#ifndef _WIN32
    asio::ssl::stream<tcp::socket&> tls(s, ssl);
    boost::system::error_code ec;
    tls.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) ServeLoop(tls, id);
#endif
  }

  Reply Dispatch(const RecordedRequest& r) {
    Handler h;
    {
      std::lock_guard l(m);
      ++requests;
      if (options.record) log.push_back(r);
      if (auto it = handlers.find(r.path); it != handlers.end()) h = it->second;
    }
    if (!h) return Reply{.status = 404, .body = "not found"};
    return h(r);
  }

  template <class Stream>
  void ServeLoop(Stream& s, int id) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      boost::system::error_code ec;
      http::read(s, buf, parser, ec);
      if (ec) return;
      const auto& msg = parser.get();
      RecordedRequest rr;
      rr.method = std::string(msg.method_string());
      rr.target = std::string(msg.target());
      rr.path = rr.target.substr(0, rr.target.find('?'));
      for (const auto& f : msg)
        rr.headers[Lower(std::string(f.name_string()))] = std::string(f.value());
      rr.body = msg.body();
      rr.connection = id;
      const bool keepAlive = msg.keep_alive();
      Reply reply = Dispatch(rr);
      if (reply.hangUp) return;
      if (reply.headerDelay.count() > 0 && !acceptor->Pause(reply.headerDelay)) return;
      bool whole = false;
      const bool goOn = WriteReply(s, rr, reply, whole);
      if (reply.sent) reply.sent(whole);
      if (!goOn) {
        if (reply.reset) {
          auto& socket = beast::get_lowest_layer(s);
          acceptor->Locked([&socket] {
            boost::system::error_code ignored;
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            socket.close(ignored);  // with linger 0: a reset, not an orderly end
          });
        }
        return;
      }
      if (!keepAlive) return;
    }
  }

  template <class Stream>
  // False when the connection is to end; `whole` tells whether every byte of the reply went out.
  bool WriteReply(Stream& s, const RecordedRequest& rr, const Reply& reply, bool& whole) {
    const bool noBody = rr.method == "HEAD" || reply.status == 204 || reply.status == 304;
    const std::int64_t size = reply.generatedSize >= 0
                                  ? reply.generatedSize
                                  : static_cast<std::int64_t>(reply.body.size());
    const std::string reason =
        reply.reason.empty()
            ? std::string(http::obsolete_reason(static_cast<http::status>(reply.status)))
            : reply.reason;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
    bool hasLength = false;
    for (const auto& [k, v] : reply.headers) {
      head += k + ": " + v + "\r\n";
      hasLength = hasLength || Lower(k) == "content-length";
    }
    if (reply.noLength) {
      head += "Connection: close\r\n";
    } else if (!hasLength && reply.status != 204 && reply.status != 304) {
      head += "Content-Length: " + std::to_string(size) + "\r\n";
    }
    head += "\r\n";
    boost::system::error_code ec;
    asio::write(s, asio::buffer(head), ec);
    if (ec) return false;
    if (noBody) return whole = true;
    const std::size_t piece = reply.chunkSize > 0 ? reply.chunkSize : 256 * 1024;
    const std::int64_t end = reply.cutAfter >= 0 ? std::min(size, reply.cutAfter) : size;
    if (reply.cutAfter == 0) return false;
    std::string chunk;
    for (std::int64_t off = 0; off < end;) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(piece), end - off));
      if (reply.generatedSize >= 0) {
        chunk.resize(n);
        FillPattern(chunk.data(), reply.generatedOffset + off, n, reply.generatedSeed);
      } else {
        chunk.assign(reply.body, static_cast<std::size_t>(off), n);
      }
      asio::write(s, asio::buffer(chunk), ec);
      if (ec) return false;
      bodyBytes += static_cast<std::int64_t>(n);
      off += static_cast<std::int64_t>(n);
      if (off == reply.cutAfter) {
        whole = off == size;
        return false;
      }
      if (reply.hold && reply.holdAfter >= 0 &&
          off - static_cast<std::int64_t>(n) < reply.holdAfter && off >= reply.holdAfter)
        reply.hold();
      if (off < size && reply.chunkDelay.count() > 0 && !acceptor->Pause(reply.chunkDelay))
        return false;
    }
    whole = true;
    return !reply.noLength;  // such a body ends only with its connection
  }

  Options options;
#ifndef _WIN32
  asio::ssl::context ssl;
#endif
  mutable std::mutex m;
  std::atomic<std::int64_t> bodyBytes{0};
  std::uint64_t requests = 0;
  std::map<std::string, Handler> handlers;
  std::vector<RecordedRequest> log;
  std::unique_ptr<Acceptor> acceptor;
};

UpstreamServer::UpstreamServer() : UpstreamServer(Options{}) {}
UpstreamServer::UpstreamServer(Options options) : impl_(std::make_unique<Impl>(options)) {}
UpstreamServer::~UpstreamServer() { Stop(); }

int UpstreamServer::Port() const { return impl_->acceptor->Port(); }

std::string UpstreamServer::URL(std::string_view pathAndQuery) const {
  return std::string(impl_->options.tls ? "https" : "http") + "://" + HostPort() +
         std::string(pathAndQuery);
}

std::string UpstreamServer::HostPort() const {
  return impl_->options.host + ":" + std::to_string(Port());
}

void UpstreamServer::Handle(const std::string& path, Handler handler) {
  std::lock_guard l(impl_->m);
  impl_->handlers[path] = std::move(handler);
}

void UpstreamServer::Serve(const std::string& path, Reply reply) {
  Handle(path, [reply](const RecordedRequest&) { return reply; });
}

void FillPattern(char* out, std::int64_t offset, std::size_t size, int seed) {
  // Within a block of 4096 bytes each byte is 7 letters on from the one before, so a block is
  // filled without a division per byte (a benchmark's gigabyte goes out at memory speed).
  for (std::size_t k = 0; k < size;) {
    const std::int64_t i = offset + static_cast<std::int64_t>(k);
    const std::size_t run =
        std::min<std::size_t>(size - k, static_cast<std::size_t>(4096 - i % 4096));
    int letter = static_cast<int>(PatternByte(i, seed) - 'a');
    for (std::size_t j = 0; j < run; ++j) {
      out[k + j] = static_cast<char>('a' + letter);
      letter += 7;
      if (letter >= 26) letter -= 26;
    }
    k += run;
  }
}

std::string PatternBytes(std::int64_t offset, std::int64_t size, int seed) {
  std::string out(static_cast<std::size_t>(size), '\0');
  FillPattern(out.data(), offset, out.size(), seed);
  return out;
}

Reply FileReply(const RecordedRequest& r, const FileOptions& f) {
  Reply reply{.generatedSize = f.size, .generatedSeed = f.seed, .cutAfter = f.cutEvery};
  if (!f.etag.empty()) reply.headers.emplace_back("ETag", f.etag);
  if (!f.lastModified.empty()) reply.headers.emplace_back("Last-Modified", f.lastModified);
  if (!f.ranges) return reply;
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  const std::string range = r.Header("Range");
  std::int64_t first = -1;
  if (range.rfind("bytes=", 0) != 0 || range.back() != '-') return reply;
  try {
    first = std::stoll(range.substr(6, range.size() - 7));
  } catch (...) {
    return reply;
  }
  // If-Range: the rest only while the file is the one the validator names; otherwise all of it.
  const std::string ifRange = r.Header("If-Range");
  if (!ifRange.empty() && ifRange != (f.etag.empty() ? f.lastModified : f.etag)) return reply;
  if (first >= f.size) {
    return Reply{.status = 416,
                 .headers = {{"Content-Range", "bytes */" + std::to_string(f.size)}}};
  }
  reply.status = 206;
  reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                  std::to_string(f.size - 1) + "/" +
                                                  std::to_string(f.size));
  reply.generatedOffset = first;
  reply.generatedSize = f.size - first;
  return reply;
}

void UpstreamServer::ServeFile(const std::string& path, FileOptions file) {
  Handle(path, [file](const RecordedRequest& r) { return FileReply(r, file); });
}

std::int64_t UpstreamServer::BodyBytesSent() const { return impl_->bodyBytes.load(); }

void UpstreamServer::FailFirst(const std::string& path, int times, Reply failure, Reply success) {
  auto left = std::make_shared<std::atomic<int>>(times);
  Handle(path, [left, failure, success](const RecordedRequest&) {
    return left->fetch_sub(1) > 0 ? failure : success;
  });
}

void UpstreamServer::ServeStrict(const std::string& path, std::string body) {
  Handle(path, [this, body = std::move(body)](const RecordedRequest& r) {
    if (r.Header("Host") != HostPort()) return Reply{.status = 421, .body = "no such host here"};
    Reply reply{.headers = {{"Vary", "Accept-Encoding"}}, .body = body};
    if (Lower(r.Header("Accept-Encoding")).find("gzip") != std::string::npos) {
      reply.headers.emplace_back("Content-Encoding", "gzip");
      reply.body = Gzip(body);
    }
    return reply;
  });
}

void UpstreamServer::RedirectChain(const std::string& prefix, int redirects, Reply final,
                                   int status) {
  for (int i = 0; i < redirects; ++i) {
    Reply r{.status = status, .headers = {{"Location", prefix + "/" + std::to_string(i + 1)}}};
    Serve(prefix + "/" + std::to_string(i), r);
  }
  Serve(prefix + "/" + std::to_string(redirects), std::move(final));
}

std::uint64_t UpstreamServer::RequestCount() const {
  std::lock_guard l(impl_->m);
  return impl_->requests;
}

std::vector<RecordedRequest> UpstreamServer::Requests() const {
  std::lock_guard l(impl_->m);
  return impl_->log;
}

std::vector<RecordedRequest> UpstreamServer::RequestsFor(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : Requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

int UpstreamServer::Connections() const { return impl_->acceptor->Connections(); }

void UpstreamServer::Stop() { impl_->acceptor->Stop(); }

// ---- forward proxy ----

struct ForwardProxy::Impl {
  Impl() {
    acceptor = std::make_unique<Acceptor>(
        [this](tcp::socket s, int id) { OnConnection(std::move(s), id); });
  }

  static bool IsLoopbackTarget(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  }

  // Copies bytes one way until either side closes.
  static void Pump(tcp::socket& from, tcp::socket& to) {
    std::array<char, 64 * 1024> buf;
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = from.read_some(asio::buffer(buf), ec);
      if (ec) break;
      asio::write(to, asio::buffer(buf.data(), n), ec);
      if (ec) break;
    }
    CloseSocket(to);
    CloseSocket(from);
  }

  void OnConnection(tcp::socket client, int id) {
    asio::io_context io;
    tcp::socket upstream(io);
    Acceptor::Guard guard(*acceptor, id, [&] {
      CloseSocket(client);
      CloseSocket(upstream);
    });
    beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    boost::system::error_code ec;
    http::read(client, buf, parser, ec);
    if (ec) return;
    auto msg = parser.release();
    Seen seen{std::string(msg.method_string()), std::string(msg.target()),
              std::string(msg[http::field::proxy_authorization])};
    int reject = 0;
    {
      std::lock_guard l(m);
      log.push_back(seen);
      reject = rejectWith;
    }
    const auto answer = [&](int status) {
      const std::string text =
          "HTTP/1.1 " + std::to_string(status) + " " +
          std::string(http::obsolete_reason(static_cast<http::status>(status))) +
          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      asio::write(client, asio::buffer(text), ec);
    };
    if (reject != 0) return answer(reject);

    std::string hostPort, pathAndQuery;
    if (msg.method() == http::verb::connect) {
      hostPort = seen.target;
    } else {
      const std::string& t = seen.target;  // http://host:port/path
      const auto start = t.find("://");
      if (start == std::string::npos) return answer(400);
      const auto slash = t.find('/', start + 3);
      hostPort =
          t.substr(start + 3, slash == std::string::npos ? std::string::npos : slash - start - 3);
      pathAndQuery = slash == std::string::npos ? "/" : t.substr(slash);
    }
    const auto colon = hostPort.rfind(':');
    const std::string host = hostPort.substr(0, colon);
    const std::string port = colon == std::string::npos ? "80" : hostPort.substr(colon + 1);
    if (!IsLoopbackTarget(host)) return answer(403);  // tests never leave the machine
    upstream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(std::stoi(port))),
                     ec);
    if (ec) return answer(502);

    if (msg.method() == http::verb::connect) {
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      asio::write(client, asio::buffer(ok), ec);
      if (ec) return;
      std::thread back([&] { Pump(upstream, client); });
      Pump(client, upstream);
      back.join();
      return;
    }
    msg.target(pathAndQuery);
    msg.erase(http::field::proxy_authorization);
    msg.erase(http::field::proxy_connection);
    msg.set(http::field::connection, "close");
    http::write(upstream, msg, ec);
    if (ec) return answer(502);
    Pump(upstream, client);
  }

  mutable std::mutex m;
  std::vector<Seen> log;
  int rejectWith = 0;
  std::unique_ptr<Acceptor> acceptor;
};

ForwardProxy::ForwardProxy() : impl_(std::make_unique<Impl>()) {}
ForwardProxy::~ForwardProxy() { Stop(); }
int ForwardProxy::Port() const { return impl_->acceptor->Port(); }
void ForwardProxy::RejectWith(int status) {
  std::lock_guard l(impl_->m);
  impl_->rejectWith = status;
}
std::vector<ForwardProxy::Seen> ForwardProxy::Requests() const {
  std::lock_guard l(impl_->m);
  return impl_->log;
}
void ForwardProxy::Stop() { impl_->acceptor->Stop(); }

int ClosedPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = a.local_endpoint().port();
  a.close();
  return port;
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("cannot start gzip");
  }
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip failed");
  return out;
}

}  // namespace testsupport
