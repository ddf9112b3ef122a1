// The download service's HTTP server: asynchronous sessions on a pool of I/O threads, blocking
// handler work on worker pools, time-outs, and the graceful shutdown.
#include "server/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/descriptors.h"
#include "platform/file.h"
#include "platform/net.h"
#include "runtime/fiber/worker_pool.h"
#include "runtime/util/http_status.h"
#include "runtime/util/sync.h"
#include "server/dispatch.h"
#include "server/drained_read.h"
#include "server/middleware.h"
#include "server/ranges.h"
#include "server/sniff.h"
#include "textfmt/textfmt.h"
#include "wire/codes.h"

namespace server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeaderLimit =
    (1u << 20) + 4096;                        // 1 MiB of header fields, like common servers
constexpr std::size_t kBodyLimit = 1u << 20;  // no route reads a body
constexpr std::size_t kSendChunk = 4u << 20;
constexpr auto kLimiterSweep = std::chrono::seconds(60);
constexpr auto kLinger = std::chrono::seconds(1);
// A connection whose requests come within this of its replies waits for the next with a read
// buffer.
constexpr auto kWarm = std::chrono::seconds(1);
constexpr std::size_t kWarmRead = 1024;

// The Date header's value, formatted once a second per thread; valid until the thread's next
// call. Plain characters: a thread_local with a destructor is run on freed storage at thread exit
// by the Windows toolchain's runtime.
std::string_view HTTPDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local char cached[40];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cachedAt || length == 0) {
    cachedAt = now;
    const std::string text = FormatHTTPDate(static_cast<std::int64_t>(now));
    length = std::min(text.size(), sizeof cached);
    std::memcpy(cached, text.data(), length);
  }
  return std::string_view(cached, length);
}

std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

// Whether some byte of `s` is below 14 (CR, LF and NUL among them), eight bytes at a time: a
// word has such a byte exactly when (x - 0x0E0E..) & ~x has a high bit set.
bool HasByteBelow14(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    if (((x - kOnes * 14) & ~x & kHigh) != 0) return true;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) < 14) return true;
  }
  return false;
}

// The framing rules a request must keep, so that the gateway and anything in front of it read
// the same requests from the same bytes (a request smuggled past a proxy in another's body, or one
// that a front end routes by another host than the one it names).

// Transfer-Encoding may only be "chunked": the service decodes no other coding, and a list that
// does not end in "chunked" leaves the body's end to whoever reads it next.
bool OnlyChunked(std::string_view value) {
  std::size_t codings = 0;
  bool chunked = false;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) continue;  // a list may hold empty elements
    ++codings;
    chunked = util::EqualFold(item, "chunked");
  }
  return codings == 1 && chunked;
}

bool IsHostChar(char c) {  // unreserved, sub-delims and the "%" of an escape
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

// A Host value: empty, or a name, an IPv4 address or a bracketed IP literal, and an optional port.
bool ValidHostValue(std::string_view h) {
  std::string_view port;
  if (!h.empty() && h.front() == '[') {
    const std::size_t close = h.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : h.substr(1, close - 1)) {
      if (!IsHostChar(c) && c != ':') return false;
    }
    const std::string_view rest = h.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const std::size_t colon = h.find(':');
    for (char c : h.substr(0, colon)) {
      if (!IsHostChar(c)) return false;
    }
    if (colon != std::string_view::npos) port = h.substr(colon + 1);
  }
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host and port of an authority, in lower case, without user information or the scheme's
// default port.
std::string HostKey(std::string_view authority, std::string_view scheme) {
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string key = util::ToLower(std::string(authority));
  const std::size_t colon = key.rfind(':');
  const std::size_t bracket = key.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    const std::string_view port = std::string_view(key).substr(colon + 1);
    if (port.empty() || port == (util::EqualFold(scheme, "https") ? "443" : "80"))
      key.resize(colon);
  }
  return key;
}

// Whether the Host value names the host of an absolute-form target ("http://host/path"); any
// other target has nothing to differ from.
bool HostMatchesTarget(std::string_view host, std::string_view target) {
  const std::size_t scheme = target.find("://");
  if (scheme == std::string_view::npos || target.starts_with('/')) return true;
  std::string_view authority = target.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return HostKey(authority, target.substr(0, scheme)) == HostKey(host, target.substr(0, scheme));
}

class Session;

// One I/O thread: its own event loop (no locking inside it, no strands: every connection stays on
// the thread that accepted it), the connections it serves, and the tick that enforces their time
// limits.
struct Worker {
  // Listed before the event loop so that connections destroyed with the loop can still leave it.
  Session* first = nullptr;
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  net::steady_timer tick{ioc};
  bool ticking = false;  // the tick runs only while the worker has connections
};

struct ServerRun;
void ScheduleTick(ServerRun& run, Worker& w);

// One run of the service: the I/O threads, the listener, the worker pool for blocking handler
// steps, the limiter and the count of open connections.
struct ServerRun {
  HTTPServer& srv;
  RateLimiter limiter;
  ConnectionGate gate;
  std::mutex m;
  std::condition_variable cv;
  std::size_t live = 0;  // open connections
  std::atomic<bool> shuttingDown{false};
  std::chrono::milliseconds tickEvery;
  // Probes an upstream waits for run here: a job waiting on a silent upstream gives its thread
  // back.
  fiber::WorkerPool blocking;
  std::vector<std::unique_ptr<Worker>> workers;
  tcp::acceptor acceptor;
  net::steady_timer sweepTimer;
  net::steady_timer acceptRetry;
  std::size_t nextWorker = 0;

  ServerRun(HTTPServer& s, unsigned ioThreads, unsigned blockingThreads)
      : srv(s),
        limiter(s.rateLimit()),
        gate(s.connectionLimits()),
        tickEvery(TickInterval(s.limits())),
        blocking(blockingThreads),
        workers(MakeWorkers(ioThreads)),
        acceptor(workers[0]->ioc),
        sweepTimer(workers[0]->ioc),
        acceptRetry(workers[0]->ioc) {}

  static std::vector<std::unique_ptr<Worker>> MakeWorkers(unsigned n) {
    std::vector<std::unique_ptr<Worker>> out;
    for (unsigned i = 0; i < std::max(1u, n); ++i) out.push_back(std::make_unique<Worker>());
    return out;
  }
  // Time limits are checked on a tick: a fraction of the shortest limit, so that a limit is
  // overrun by at most that fraction, and never more often than every 10 ms.
  static std::chrono::milliseconds TickInterval(const Timeouts& t) {
    const auto shortest = std::min({t.read, t.write, t.idle});
    return std::clamp(shortest / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
  }

  void Opened() {
    std::lock_guard lock(m);
    ++live;
  }
  void Closed() {
    std::lock_guard lock(m);
    if (--live == 0) cv.notify_all();
  }
  // Runs `fn` on every worker's thread for each of its connections.
  template <class Fn>
  void ForEachSession(Fn fn);
  // Closes up to `n` idle connections of `client`, those waiting between requests first.
  void ReclaimIdle(const std::string& client, std::size_t n);
};

// Reads a request's head straight into a Request, over the texts of the connection's request
// before it, so a keep-alive client's requests cost no allocation for their header fields. No
// route reads a body: one is read within the limit and dropped.
class RequestReader final : public http::basic_parser<true> {
 public:
  explicit RequestReader(Request& req) : req_(req) {
    header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    body_limit(kBodyLimit);
  }
  unsigned Version() const { return version_; }
  bool HasHost() const { return hasHost_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    req_.Method.assign(method.data(), method.size());
    req_.Target.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    // A framing the service could read otherwise than a front end does is refused (400, and the
    // connection closed): the bytes after such a request are never read as the next one.
    if (f == http::field::transfer_encoding && (version_ < 11 || !OnlyChunked(SV(value)))) {
      ec = http::error::bad_transfer_encoding;
      return;
    }
    if (f == http::field::host) {
      if (hasHost_ || !ValidHostValue(SV(value)) || !HostMatchesTarget(SV(value), req_.Target)) {
        ec = http::error::bad_value;
        return;
      }
      hasHost_ = true;
    }
    auto& headers = req_.Headers;
    if (used_ == headers.size()) headers.emplace_back();
    headers[used_].first.assign(name.data(), name.size());
    headers[used_].second.assign(value.data(), value.size());
    ++used_;
  }
  void on_header_impl(beast::error_code&) override { req_.Headers.resize(used_); }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  Request& req_;
  std::size_t used_ = 0;
  unsigned version_ = 11;
  bool hasHost_ = false;
};

// How many bytes of a stored file a reply sent, told once to whoever counts them: when the reply
// has ended, or when it is dropped with its connection.
class FileBytesSent {
 public:
  FileBytesSent() = default;
  FileBytesSent(const FileBytesSent&) = delete;
  FileBytesSent& operator=(const FileBytesSent&) = delete;
  ~FileBytesSent() { Report(); }
  void Arm(std::function<void(std::uint64_t)> report) {
    Report();
    report_ = std::move(report);
    bytes_ = 0;
  }
  void Add(std::uint64_t n) { bytes_ += n; }
  bool Armed() const { return static_cast<bool>(report_); }
  // The reply was sent whole: every byte handed to the socket counts.
  void Report() { Finish(bytes_); }
  // The reply was cut short: what the client acknowledged counts, when the system tells.
  void ReportCut(std::optional<std::uint64_t> delivered) {
    Finish(delivered ? std::min(bytes_, *delivered) : bytes_);
  }

 private:
  void Finish(std::uint64_t bytes) {
    if (!report_) return;
    auto report = std::move(report_);
    report_ = nullptr;
    report(bytes);
  }
  std::function<void(std::uint64_t)> report_;
  std::uint64_t bytes_ = 0;
};

// One request and its reply, from the first byte read to the last byte written. A connection
// whose requests come back to back keeps its exchange, and the texts in it, for the next one.
struct Exchange {
  std::optional<RequestReader> parser;  // while the request is read
  Request req;
  std::string head, body;
  std::shared_ptr<platform::ReadOnlyFile> file;
  std::vector<FilePiece> pieces;
  std::size_t piece = 0;                      // the piece being sent
  std::uint64_t fileOffset = 0, fileEnd = 0;  // what is left of it
  std::string trailer;
  FileBytesSent sent;
  std::uint64_t bodyStart = 0;  // the connection's bytes written before this reply's body
  unsigned version = 11;
  bool keepAlive = true;
  bool logged = true;
  Clock::time_point start{};

  // Ready for the connection's next request; the texts keep their room (the reader overwrites the
  // header fields).
  void Reset() {
    req.Method.clear();
    req.Target.clear();
    req.Path.clear();
    req.RawQuery.clear();
    body.clear();
    file.reset();
    pieces.clear();
    piece = 0;
    fileOffset = fileEnd = 0;
    trailer.clear();
    sent.Report();
    version = 11;
    keepAlive = logged = true;
    start = {};
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `client`: the address the connection was admitted for; released when the session ends.
  Session(tcp::socket socket, ServerRun& run, Worker& worker, std::string client)
      : socket_(std::move(socket)), run_(run), worker_(worker), client_(std::move(client)) {
    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) {
      const auto addr = ep.address();
      remote_ = (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" +
                std::to_string(ep.port());
    }
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.native_non_blocking(true, ec);  // once: file transfers write to the descriptor directly
    // Join the worker's list (on its thread: sessions are made there).
    next_ = worker_.first;
    if (next_) next_->prev_ = this;
    worker_.first = this;
    run_.Opened();
    if (!worker_.ticking) ScheduleTick(run_, worker_);
  }
  ~Session() {
    if (prev_) {
      prev_->next_ = next_;
    } else if (worker_.first == this) {
      worker_.first = next_;
    }
    if (next_) next_->prev_ = prev_;
    run_.gate.Release(client_);
    run_.Closed();
  }

  void Start() {
    const auto now = Clock::now();
    readDeadline_ = now + srv().limits().read;
    WaitForRequest(true, now);
  }

  Session* Next() const { return next_; }
  bool Idle() const { return idle_; }
  const std::string& Client() const { return client_; }
  // Idle after a reply, waiting for the next request (not for a first one).
  bool KeptAlive() const { return idle_ && answered_ != Clock::time_point{}; }
  bool Closed() const { return closed_; }
  // The tick: a connection past its deadline is closed (request not read in time, client idle too
  // long, reply or transfer not progressing).
  void CheckDeadline(Clock::time_point now) {
    if (!closed_ && deadline_ <= now) return Close();
    Cool(now);
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    if (x_ && x_->sent.Armed()) {
      // What a transfer cut short sent counts now, while the connection can still tell.
      std::optional<std::uint64_t> delivered;
      if (auto acked = platform::AcknowledgedBytes(
              static_cast<platform::SocketHandle>(socket_.native_handle()))) {
        delivered = *acked > x_->bodyStart ? *acked - x_->bodyStart : 0;
      }
      x_->sent.ReportCut(delivered);
    }
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  HTTPServer& srv() { return run_.srv; }

  // Between requests. A new connection, and one whose requests come back to back, waits for its
  // request with a small read buffer, so the request is read as soon as it arrives with no extra
  // system call to watch the socket; one that goes quiet (the tick cools it after a moment), and
  // any other, waits for readability alone without a buffer or parser, so an idle connection costs
  // little more than its socket.
  void WaitForRequest(bool first, Clock::time_point now) {
    if (closed_) return;
    if (buffer_.size() > 0) {  // a pipelined request is already here
      idle_ = false;
      if (!first) readDeadline_ = now + srv().limits().read;
      return ReadRequest();
    }
    idle_ = true;
    if (run_.shuttingDown) return Close();
    deadline_ = first ? readDeadline_ : now + srv().limits().idle;
    if (!first && !busy_) {
      buffer_ = beast::flat_buffer();
      return WaitReadable(first);
    }
    warmUntil_ = now + kWarm;
    warm_ = true;
    socket_.AsyncReadSomeDrained(
        buffer_.prepare(kWarmRead),
        [self = shared_from_this(), first](beast::error_code ec, std::size_t n) {
          self->warm_ = false;
          const bool cooled = std::exchange(self->cooling_, false);
          if (self->closed_) return;
          if (ec == net::error::operation_aborted && cooled) {
            self->buffer_ = beast::flat_buffer();
            return self->WaitReadable(first);
          }
          if (ec) return self->Close();  // the client hung up
          self->buffer_.commit(n);
          self->RequestArrived(first);
        });
  }
  // The tick: a warm connection quiet for a while stops its read and waits without the buffer.
  void Cool(Clock::time_point now) {
    if (!warm_ || cooling_ || closed_ || now < warmUntil_) return;
    cooling_ = true;
    beast::error_code ec;
    socket_.cancel(ec);
  }
  void WaitReadable(bool first) {
    x_.reset();  // a quiet connection keeps nothing of its last request
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this(), first](beast::error_code ec) {
                         if (ec || self->closed_) return self->Close();
                         self->RequestArrived(first);
                       });
  }
  void RequestArrived(bool first) {
    const auto now = Clock::now();
    idle_ = false;
    busy_ = !first && now - answered_ < kWarm;
    if (!first) readDeadline_ = now + srv().limits().read;
    ReadRequest();
  }

  void ReadRequest() {
    if (!x_) {
      x_ = std::make_unique<Exchange>();
    } else {
      x_->Reset();
    }
    x_->parser.emplace(x_->req);
    deadline_ = readDeadline_;
    // A request that came whole with the read that woke the connection (nearly all of them) is
    // parsed here and served at once: the library's read would go round the event loop once more
    // for nothing.
    if (beast::error_code ec; ParseBuffered(ec)) return OnRead(ec);
    if (x_->parser->is_header_done()) return ReadBody();
    http::async_read_header(socket_, buffer_, *x_->parser,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec || self->closed_) return self->OnRead(ec);
                              self->ReadBody();
                            });
  }
  // The head is in and the body is still to come: a client that waits for "100 Continue" before it
  // sends the body is told to go on at once rather than left to wait for nothing.
  void ReadBody() {
    if (x_->parser->is_done()) return OnRead({});
    if (x_->parser->Version() >= 11 && util::EqualFold(x_->req.Header("Expect"), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(socket_, net::buffer(kContinue),
                       [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                         self->written_ += n;
                         if (ec) return self->Close();
                         self->ReadRest();
                       });
      return;
    }
    ReadRest();
  }
  void ReadRest() {
    http::async_read(
        socket_, buffer_, *x_->parser,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  // Feeds what the buffer holds to the parser. True when that settles the request: read whole, or
  // failed (`ec`); false when more must be read.
  bool ParseBuffered(beast::error_code& ec) {
    RequestReader& parser = *x_->parser;
    while (buffer_.size() > 0 && !parser.is_done()) {
      const std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        if (used == 0) return false;
        continue;
      }
      if (ec) return true;
    }
    return parser.is_done();
  }

  void OnRead(beast::error_code ec) {
    if (closed_) return;
    if (ec == http::error::header_limit)
      return WriteRawAndClose(RawErrorReply("431 Request Header Fields Too Large"));
    if (ec == http::error::body_limit)
      return WriteRawAndClose(RawErrorReply("413 Request Entity Too Large"));
    if (ec == http::error::end_of_stream || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset || ec == net::error::eof) {
      return Close();
    }
    if (ec) return WriteRawAndClose(RawErrorReply("400 Bad Request"));
    x_->start = Clock::now();
    deadline_ = x_->start + srv().limits().write;
    Handle();
  }

  void Handle() {
    const RequestReader& read = *x_->parser;
    x_->req.RemoteAddr = remote_;
    x_->keepAlive = read.keep_alive();
    x_->version = read.Version();
    const RequestFrame frame{x_->version, read.HasHost()};
    x_->parser.reset();

    Outcome out;
    try {
      out = Dispatch(srv(), run_.limiter, x_->req, frame);
    } catch (const std::exception& e) {
      return HandlerFailed(e.what());
    }
    if (!out.rawError.empty()) return WriteRawAndClose(std::move(out.rawError));
    if (!out.pending) return Finish(std::move(out.reply), out.logged);

    auto job = [self = shared_from_this(), reply = std::move(out.reply),
                p = std::move(*out.pending)]() mutable {
      std::string fault;
      try {
        FinishDownload(self->srv(), p, reply, self->x_->req);
      } catch (const std::exception& e) {
        fault = e.what();
      }
      // Back to the connection's own thread; this thread keeps no reference to it.
      auto& ioc = self->worker_.ioc;
      net::post(ioc, [self = std::move(self), reply = std::move(reply),
                      fault = std::move(fault)]() mutable {
        if (!fault.empty()) return self->HandlerFailed(fault);
        self->Finish(std::move(reply), true);
      });
    };
    auto session = shared_from_this();
    const bool queued = run_.blocking.Submit({std::move(job), [session] {
                                                net::post(session->worker_.ioc, [session] {
                                                  session->HandlerFailed("the server is stopping");
                                                });
                                              }});
    if (!queued) HandlerFailed("the server is stopping");
  }

  void HandlerFailed(const std::string& what) {
    srv().log().Error(config::kTxn, wire::kHandlerFailed, "request %s %s failed: %s",
                      x_->req.Method, x_->req.Path, what);
    Close();
  }

  // The status line and header block of a reply.
  void WriteHead(const Reply& reply, std::uint64_t contentLength, bool lengthSet) {
    x_->head.clear();
    x_->head.reserve(512);  // one allocation for the usual header block
    x_->head += x_->version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    x_->head += std::to_string(reply.Status);
    x_->head += ' ';
    const std::string_view reason = util::ReasonPhrase(reply.Status);
    x_->head +=
        reason.empty() ? SV(http::obsolete_reason(http::int_to_status(reply.Status))) : reason;
    x_->head += "\r\n";
    for (const auto& [k, v] : reply.Headers) AppendField(k, v);
    AppendField("Date", HTTPDate());
    if (!lengthSet) AppendField("Content-Length", std::to_string(contentLength));
    if (x_->version >= 11 && !x_->keepAlive) AppendField("Connection", "close");
    if (x_->version == 10 && x_->keepAlive) AppendField("Connection", "keep-alive");
    x_->head += "\r\n";
  }
  void AppendField(std::string_view name, std::string_view value) {
    x_->head += name;
    x_->head += ": ";
    // A value never ends the header block early (a decoded path can hold any byte); one that
    // needs mending is rare, so a cheap screen comes first.
    const std::size_t at = x_->head.size();
    x_->head += value;
    if (HasByteBelow14(value)) {
      for (std::size_t i = at; i < x_->head.size(); ++i) {
        if (char& c = x_->head[i]; c == '\r' || c == '\n' || c == '\0') c = ' ';
      }
    }
    x_->head += "\r\n";
  }

  // Writes the reply; `logged`: the request passed the logging layer (not the bare "OPTIONS *").
  void Finish(Reply reply, bool logged) {
    if (closed_) return;
    x_->logged = logged;
    if (run_.shuttingDown) x_->keepAlive = false;
    const bool head = x_->req.Method == "HEAD";
    x_->sent.Arm(std::move(reply.OnFileBytesSent));
    if (reply.File) {
      std::uint64_t length = reply.Trailer.size();
      for (const auto& p : reply.Pieces) length += p.lead.size() + p.length;
      reply.Headers.erase(
          std::remove_if(reply.Headers.begin(), reply.Headers.end(),
                         [](const auto& h) { return util::EqualFold(h.first, "Content-Length"); }),
          reply.Headers.end());
      WriteHead(reply, length, false);
      x_->bodyStart = written_ + x_->head.size();
      if (!head) {
        x_->file = std::move(reply.File);
        x_->pieces = std::move(reply.Pieces);
        x_->trailer = std::move(reply.Trailer);
        x_->piece = 0;
      }
      net::async_write(socket_, net::buffer(x_->head),
                       [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                         self->written_ += n;
                         if (ec) return self->Close();
                         if (!self->x_->file) return self->OnWritten();
                         self->NextPiece();
                       });
      return;
    }
    if (!reply.Body.empty() && reply.Get("Content-Type").empty())
      reply.Set("Content-Type", DetectContentType(reply.Body));
    const bool lengthSet = !reply.Get("Content-Length").empty();
    WriteHead(reply, reply.Body.size(), lengthSet);
    x_->bodyStart = written_ + x_->head.size();
    if (!head) x_->body = std::move(reply.Body);
    const std::array<net::const_buffer, 2> bufs{net::buffer(x_->head), net::buffer(x_->body)};
    net::async_write(
        socket_, bufs, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
          self->written_ += n;
          const std::size_t headLength = self->x_->head.size();
          self->x_->sent.Add(
              std::min<std::size_t>(n > headLength ? n - headLength : 0, self->x_->body.size()));
          if (ec) return self->Close();
          self->OnWritten();
        });
  }

  // The next piece of a file body: its lead text, then its bytes of the file; after the last piece
  // the trailer.
  void NextPiece() {
    if (closed_) return;
    deadline_ = Clock::now() + srv().limits().fileStall;
    if (x_->piece >= x_->pieces.size()) {
      x_->file.reset();
      if (x_->trailer.empty()) return OnWritten();
      return WriteText(x_->trailer, [](Session& s) { s.OnWritten(); });
    }
    const FilePiece& p = x_->pieces[x_->piece];
    x_->fileOffset = p.offset;
    x_->fileEnd = p.offset + p.length;
    if (p.lead.empty()) return SendFileBody();
    WriteText(p.lead, [](Session& s) { s.SendFileBody(); });
  }
  void WriteText(const std::string& text, void (*then)(Session&)) {
    net::async_write(socket_, net::buffer(text),
                     [self = shared_from_this(), then](beast::error_code ec, std::size_t n) {
                       self->written_ += n;
                       if (ec) return self->Close();
                       self->deadline_ = Clock::now() + self->srv().limits().fileStall;
                       then(*self);
                     });
  }

  // Streams the piece with the kernel's copy; cut off when the client accepts nothing for the file
  // stall limit (a slow but moving transfer of any size goes on).
  void SendFileBody() {
    for (int round = 0; round < 16; ++round) {
      if (closed_) return;
      if (x_->fileOffset >= x_->fileEnd) {
        ++x_->piece;
        return NextPiece();
      }
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(x_->fileEnd - x_->fileOffset, kSendChunk));
      auto r = platform::SendFile(static_cast<platform::SocketHandle>(socket_.native_handle()),
                                  *x_->file, x_->fileOffset, want);
      if (!r || (!r->wouldBlock && r->sent == 0))
        return Close();  // client gone, or the file shrank
      if (r->wouldBlock) return AwaitWritable();
      x_->fileOffset += r->sent;
      x_->sent.Add(r->sent);
      written_ += r->sent;
      deadline_ = Clock::now() + srv().limits().fileStall;
    }
    // Let the other connections of this thread have a turn.
    net::post(worker_.ioc, [self = shared_from_this()] { self->SendFileBody(); });
  }

  void AwaitWritable() {
    socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return self->Close();
      self->SendFileBody();
    });
  }

  void OnWritten() {
    x_->sent.Report();
    // The check comes first so that the clock and the header lookup are paid only when the record
    // is kept.
    if (x_->logged && srv().log().Enabled(logger::DEBUG)) {
      srv().log().Debug(
          x_->req.Header("endpointID"), "method: %v url: %v address: %v time: %v", x_->req.Method,
          x_->req.Path, remote_,
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - x_->start));
    }
    if (!x_->keepAlive || run_.shuttingDown) return Close();
    if (buffer_.size() == 0 && buffer_.capacity() > 4 * kWarmRead)
      buffer_ = beast::flat_buffer();  // after long headers
    answered_ = Clock::now();
    WaitForRequest(false, answered_);
  }

  void WriteRawAndClose(std::string text) {
    x_->head = std::move(text);
    deadline_ = Clock::now() + srv().limits().write;
    net::async_write(socket_, net::buffer(x_->head),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->Close();
                       self->Linger();
                     });
  }

  // After an error reply: stop sending and read what the client still sends for a moment, so that
  // closing does not reset the connection before the client has read the reply.
  void Linger() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    deadline_ = Clock::now() + kLinger;
    auto sink = std::make_shared<std::array<char, 16384>>();
    DrainOnce(sink);
  }
  void DrainOnce(std::shared_ptr<std::array<char, 16384>> sink) {
    socket_.async_read_some(net::buffer(*sink),
                            [self = shared_from_this(), sink](beast::error_code ec, std::size_t) {
                              if (ec || self->closed_) return self->Close();
                              self->DrainOnce(sink);
                            });
  }

  StreamSocket socket_;
  ServerRun& run_;
  Worker& worker_;
  const std::string client_;
  Session* prev_ = nullptr;
  Session* next_ = nullptr;
  beast::flat_buffer
      buffer_;  // between requests: a pipelined request, or the warm read's room, or nothing
  std::string remote_;
  std::unique_ptr<Exchange> x_;  // the request being served; none while idle
  std::uint64_t written_ = 0;    // bytes this connection has handed to its socket
  bool idle_ = true;
  bool closed_ = false;
  bool busy_ = false;     // the last request came soon after the reply before it
  bool warm_ = false;     // waiting for a request with a read buffer
  bool cooling_ = false;  // that read is being stopped to give the buffer back
  Clock::time_point deadline_{}, readDeadline_{}, warmUntil_{}, answered_{};
};

template <class Fn>
void ServerRun::ForEachSession(Fn fn) {
  for (auto& w : workers) {
    net::post(w->ioc, [w = w.get(), fn] {
      for (Session* s = w->first; s != nullptr;) {
        Session* next = s->Next();  // fn may close s, never destroy it (handlers hold it)
        fn(*s);
        s = next;
      }
    });
  }
}

void ServerRun::ReclaimIdle(const std::string& client, std::size_t n) {
  if (n == 0 || client.empty()) return;
  auto quota = std::make_shared<std::atomic<std::ptrdiff_t>>(static_cast<std::ptrdiff_t>(n));
  for (auto& w : workers) {
    net::post(w->ioc, [w = w.get(), quota, client] {
      // A connection that was served and waits for more goes before one still to send its first
      // request: the first is what a host hoarding connections leaves behind.
      for (const bool keptAliveOnly : {true, false}) {
        for (Session* s = w->first; s != nullptr && quota->load() > 0;) {
          Session* next = s->Next();
          if (!s->Closed() && s->Idle() && (!keptAliveOnly || s->KeptAlive()) &&
              s->Client() == client && quota->fetch_sub(1) > 0) {
            s->Close();
          }
          s = next;
        }
      }
    });
  }
}

// The client a connection is counted for: its address, an IPv4 address in its own form also when
// a dual-stack listener hands it over mapped into IPv6.
std::string ClientOf(const tcp::socket& socket) {
  beast::error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  return addr.to_string();
}

// A connection over a limit gets a short answer and is closed at once; it holds nothing.
void Refuse(tcp::socket& socket) {
  static const std::string kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: "
      "1\r\n"
      "Connection: close\r\nContent-Length: 19\r\n\r\nService Unavailable";
  beast::error_code ec;
  socket.non_blocking(true, ec);
  // A new connection's send buffer is empty: the text goes out whole or not at all, never waits.
  socket.write_some(net::buffer(kBusy), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// Checks the deadlines of the worker's connections on a tick while it has any: an idle service
// wakes no thread (a gateway waiting for requests would otherwise wake every I/O thread a few
// times a second, all day). The first connection of an idle worker starts the tick again.
void ScheduleTick(ServerRun& run, Worker& w) {
  w.ticking = true;
  w.tick.expires_after(run.tickEvery);
  w.tick.async_wait([&run, &w](beast::error_code ec) {
    if (!ec) {
      const auto now = Clock::now();
      for (Session* s = w.first; s != nullptr; s = s->Next()) s->CheckDeadline(now);
    }
    if (ec || w.first == nullptr) {
      w.ticking = false;
      return;
    }
    ScheduleTick(run, w);
  });
}

void Accept(ServerRun& run) {
  Worker& w = *run.workers[run.nextWorker++ % run.workers.size()];
  run.acceptor.async_accept(w.ioc, [&run, &w](beast::error_code ec, tcp::socket socket) {
    if (!run.acceptor.is_open() || run.shuttingDown) return;
    if (ec) {
      // Out of descriptors or a transient failure: pause briefly instead of spinning.
      run.acceptRetry.expires_after(std::chrono::milliseconds(50));
      run.acceptRetry.async_wait([&run](beast::error_code e) {
        if (!e) Accept(run);
      });
      return;
    }
    std::string client = ClientOf(socket);
    const ConnectionGate::Admission a = run.gate.Admit(client);
    if (a.reclaim > 0) run.ReclaimIdle(a.reclaimFrom, a.reclaim);
    if (!a.admitted) {
      Refuse(socket);
    } else {
      // The connection lives on its worker's thread from here on.
      net::post(w.ioc,
                [&run, &w, socket = std::move(socket), client = std::move(client)]() mutable {
                  std::make_shared<Session>(std::move(socket), run, w, std::move(client))->Start();
                });
    }
    Accept(run);
  });
}

void ScheduleSweep(ServerRun& run) {
  run.sweepTimer.expires_after(kLimiterSweep);
  run.sweepTimer.async_wait([&run](beast::error_code ec) {
    if (ec) return;
    run.limiter.Sweep();
    ScheduleSweep(run);
  });
}

errors::Error Listen(ServerRun& run, const std::string& host, std::int64_t port,
                     const std::string& address) {
  auto fail = [&](const beast::error_code& ec) {
    return errors::Error::New(textfmt::Sprintf("listen tcp %s: %s", address, ec.message()));
  };
  if (port < 0 || port > 65535)
    return errors::Error::New(textfmt::Sprintf("listen tcp %s: invalid port", address));
  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(run.workers[0]->ioc);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || results.empty()) return fail(ec);
    ep = results.begin()->endpoint();
    for (const auto& e : results) {
      if (e.endpoint().address().is_v4()) {
        ep = e.endpoint();
        break;
      }
    }
  }
  run.acceptor.open(ep.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 on this host: every IPv4 interface
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    run.acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail(ec);
  if (ep.address().is_v6() && ep.address().is_unspecified())
    run.acceptor.set_option(net::ip::v6_only(false), ec);
  if (auto err = platform::PrepareListenSocket(run.acceptor.native_handle())) {
    return errors::Error::New(textfmt::Sprintf("listen tcp %s: %s", address, err.Text()));
  }
  run.acceptor.bind(ep, ec);
  if (ec) return fail(ec);
  run.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  return {};
}

}  // namespace

HTTPServer::HTTPServer(HTTPServerParts parts)
    : config_(std::move(parts.config)),
      log_(logger::OrDiscard(std::move(parts.log))),
      uptime_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count()),
      reporter_(parts.reporter),
      stats_(parts.statsWriter ? std::move(parts.statsWriter)
                               : std::make_shared<ClientStatsWriter>(log_)),
      handedOut_(std::move(parts.handedOut)),
      limits_(parts.limits),
      connections_(ResolveConnectionLimits(parts.connections, platform::DescriptorLimit())),
      ioThreads_(parts.ioThreads),
      workerThreads_(parts.workerThreads),
      manager_(parts.manager),
      openFile_(parts.openFile ? std::move(parts.openFile) : platform::OpenReadOnlyBelow),
      downloads_({config_, log_, std::move(parts.manager), std::move(parts.checksums),
                  std::move(parts.reporter), std::move(parts.sizeProbe), parts.env, stats_.get(),
                  std::move(parts.reportNoSpace)}) {}

void HTTPServer::setListening(std::uint16_t port) {
  std::lock_guard lock(listenMu_);
  listeningPort_ = port;
  listenDone_ = true;
  listenCv_.notify_all();
}

std::uint16_t HTTPServer::WaitListening(std::chrono::milliseconds wait) {
  std::unique_lock lock(listenMu_);
  listenCv_.wait_for(lock, wait, [&] { return listenDone_; });
  return listeningPort_;
}

void HTTPServer::StartHTTPServer(const contextutil::Context& ctx) {
  const std::string address = textfmt::Sprintf("%v:%v", config_->Hostname, config_->Port);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned ioThreads = ioThreads_ ? ioThreads_ : cores;
  // Its jobs wait on upstreams without holding a thread: a few threads per core do.
  const unsigned blockingThreads =
      workerThreads_ ? workerThreads_ : std::max(4u, 2 * std::thread::hardware_concurrency());
  auto run = std::make_unique<ServerRun>(*this, ioThreads, blockingThreads);

  uptime_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();

  // The shutdown watcher: waits for the cycle's cancellation (or for the end of this run).
  std::mutex wm;
  std::condition_variable wcv;
  bool runEnded = false;
  std::thread watcher([&] {
    {
      std::unique_lock lock(wm);
      if (util::Wait(wcv, lock, ctx.Token(), [&] { return runEnded; })) return;
    }
    log_->Info(config::kTxn, "shutdown request (/shutdown %v)", "context canceled");
    run->shuttingDown = true;
    net::post(run->workers[0]->ioc, [&] {
      beast::error_code ec;
      run->acceptor.close(ec);
      run->sweepTimer.cancel();
      run->acceptRetry.cancel();
    });
    // Connections waiting for a request are closed now; the others once their reply is out.
    run->ForEachSession([](Session& s) {
      if (s.Idle()) s.Close();
    });
    const auto deadline = Clock::now() + limits_.shutdownGrace;
    bool drained;
    {
      std::unique_lock lock(run->m);
      drained = run->cv.wait_until(lock, deadline, [&] { return run->live == 0; });
    }
    if (!drained) {
      log_->Error(config::kTxn, wire::kGracefulShutdownError,
                  "could not gracefully shutdown the server: %s\n", "context deadline exceeded");
      run->ForEachSession([](Session& s) { s.Close(); });
    }
    // Every request handed to the blocking pool is answered before the pool goes.
    run->blocking.WaitIdle(std::chrono::hours(24));
    run->blocking.Stop(std::chrono::hours(24));
    for (auto& w : run->workers) {
      net::post(w->ioc, [w = w.get()] { w->tick.cancel(); });
      w->work.reset();
      w->ioc.stop();
    }
  });
  auto endWatcher = [&] {
    {
      std::lock_guard lock(wm);
      runEnded = true;
    }
    wcv.notify_all();
    watcher.join();
  };

  log_->Info(config::kTxn, "starting HTTP Server: %v", address);
  if (auto err = Listen(*run, config_->Hostname, config_->Port, address)) {
    const std::string text = textfmt::Sprintf("Starting HTTP Server failed with error: %v", err);
    log_->Error(config::kTxn, wire::kHTTPServerFailed, "%s", text);
    setListening(0);
    ReportOutcome out;
    if (reporter_) out = reporter_(text, std::string(config::kTxn));
    log_->Info(config::kTxn, "sent error to agentCore: %v, got response: %v", out.err, out.reply);
    endWatcher();
    return;
  }
  setListening(run->acceptor.local_endpoint().port());
  Accept(*run);
  ScheduleSweep(*run);

  auto runLoop = [&](Worker& w, std::size_t index) {
    util::PinThreadSlot(index);  // the I/O threads never share a slot of the per-thread structures
    for (;;) {
      try {
        w.ioc.run();
        return;
      } catch (const std::exception& e) {
        log_->Error(config::kTxn, wire::kHTTPServerFailed, "fault in the download service: %s",
                    std::string(e.what()));
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < run->workers.size(); ++i)
    threads.emplace_back(runLoop, std::ref(*run->workers[i]), i);
  runLoop(*run->workers[0], 0);
  for (auto& t : threads) t.join();
  endWatcher();
  {
    std::lock_guard lock(listenMu_);
    listeningPort_ = 0;
  }
  run.reset();
}

}  // namespace server
