// The download service's HTTP server: asynchronous sessions on a pool of I/O threads, blocking
// handler work on worker pools, time-outs, and the graceful shutdown.
#include "server/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <exception>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/file.h"
#include "server/middleware.h"
#include "server/sniff.h"
#include "textfmt/textfmt.h"

namespace server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeaderLimit = (1u << 20) + 4096;  // 1 MiB of header fields, like common servers
constexpr std::size_t kBodyLimit = 1u << 20;              // no route reads a body
constexpr std::size_t kSendChunk = 4u << 20;
constexpr auto kLimiterSweep = std::chrono::seconds(60);
constexpr auto kLinger = std::chrono::seconds(1);

std::string HTTPDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    cachedAt = now;
    cached = fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", fmt::gmtime(now));
  }
  return cached;
}

std::string RawErrorReply(std::string_view status) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(status);
}

class Session;

// One run of the service: the I/O context, the listener, the worker pools, the limiter and the
// set of open connections.
struct ServerRun {
  HTTPServer& srv;
  RateLimiter limiter;
  std::mutex m;
  std::condition_variable cv;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::atomic<bool> shuttingDown{false};
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  net::steady_timer sweepTimer{ioc};
  net::steady_timer acceptRetry{ioc};
  net::thread_pool downloads;
  net::thread_pool files;

  ServerRun(HTTPServer& s, unsigned downloadThreads, unsigned fileThreads)
      : srv(s), limiter(s.Cfg->MaxConcurrentRequests), downloads(downloadThreads), files(fileThreads) {}

  void Register(Session* s, std::weak_ptr<Session> w) {
    std::lock_guard lock(m);
    sessions.emplace(s, std::move(w));
  }
  void Unregister(Session* s) {
    std::lock_guard lock(m);
    sessions.erase(s);
    if (sessions.empty()) cv.notify_all();
  }
  std::vector<std::shared_ptr<Session>> Live() {
    std::lock_guard lock(m);
    std::vector<std::shared_ptr<Session>> out;
    for (auto& [p, w] : sessions) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, ServerRun& run)
      : stream_(std::move(socket)), run_(run), timer_(stream_.get_executor()) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      const auto addr = ep.address();
      remote_ = (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" + std::to_string(ep.port());
    }
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }
  ~Session() { run_.Unregister(this); }

  void Start() {
    run_.Register(this, weak_from_this());
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->readDeadline_ = Clock::now() + self->run_.srv.Limits.read;
      self->WaitForRequest(true);
    });
  }

  // Shutdown: a connection waiting for its next request is closed at once; one in the middle of a
  // request finishes it and closes afterwards.
  void CloseIfIdle() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->Close();
    });
  }
  void ForceClose() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

 private:
  HTTPServer& srv() { return run_.srv; }

  void WaitForRequest(bool first) {
    if (closed_) return;
    if (buffer_.size() > 0) {  // a pipelined request is already here
      idle_ = false;
      if (!first) readDeadline_ = Clock::now() + srv().Limits.read;
      ReadRequest();
      return;
    }
    idle_ = true;
    if (run_.shuttingDown) {
      Close();
      return;
    }
    stream_.expires_at(first ? readDeadline_ : Clock::now() + srv().Limits.idle);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this(), first](beast::error_code ec, std::size_t n) {
      if (ec) {
        self->Close();
        return;
      }
      self->buffer_.commit(n);
      self->idle_ = false;
      if (!first) self->readDeadline_ = Clock::now() + self->srv().Limits.read;
      self->ReadRequest();
    });
  }

  void ReadRequest() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_at(readDeadline_);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->OnRead(ec);
    });
  }

  void OnRead(beast::error_code ec) {
    if (ec == http::error::header_limit) return WriteRawAndClose(RawErrorReply("431 Request Header Fields Too Large"));
    if (ec == http::error::body_limit) return WriteRawAndClose(RawErrorReply("413 Request Entity Too Large"));
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset || ec == net::error::eof) {
      return Close();
    }
    if (ec) return WriteRawAndClose(RawErrorReply("400 Bad Request"));
    writeDeadline_ = Clock::now() + srv().Limits.write;
    start_ = Clock::now();
    Handle(parser_->release());
  }

  void Handle(http::request<http::string_body> msg) {
    req_ = Request{};
    req_.Method = std::string(msg.method_string());
    req_.Target = std::string(msg.target());
    req_.RemoteAddr = remote_;
    for (const auto& f : msg) req_.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    keepAlive_ = msg.keep_alive();
    version_ = msg.version();

    if (version_ >= 11 && msg.find(http::field::host) == msg.end()) {
      return WriteRawAndClose(RawErrorReply("400 Bad Request: missing required Host header"));
    }
    if (req_.Target == "*") {
      if (req_.Method != "OPTIONS") return WriteRawAndClose(RawErrorReply("400 Bad Request"));
      Reply r;
      r.Set("Content-Length", "0");
      return Finish(std::move(r), false);
    }
    std::string_view target = req_.Target;
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with('/')) {
      const auto slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    if (!target.starts_with('/')) return WriteRawAndClose(RawErrorReply("400 Bad Request"));
    const auto q = target.find('?');
    auto path = UnescapePath(target.substr(0, q));
    if (!path) return WriteRawAndClose(RawErrorReply("400 Bad Request"));
    req_.Path = std::move(*path);
    if (q != std::string_view::npos) req_.RawQuery = std::string(target.substr(q + 1));

    Reply reply;
    ApplyCommonHeaders(reply, req_);
    const RouteDecision d = MatchRoute(req_);
    if (!d.redirectTo.empty()) {
      Redirect(reply, req_, d.redirectTo, 301);
      return Finish(std::move(reply), true);
    }
    if (d.limited && !run_.limiter.Allow(reply, req_)) return Finish(std::move(reply), true);

    switch (d.route) {
      case Route::Health:
        srv().health(reply, req_);
        return Finish(std::move(reply), true);
      case Route::NotImplemented:
        srv().notImplemented(reply, req_);
        return Finish(std::move(reply), true);
      case Route::Download:
      case Route::File:
        // Database, catalogue, probes and file opening may block: run them off the I/O threads.
        auto& pool = d.route == Route::Download ? run_.downloads : run_.files;
        net::post(pool, [self = shared_from_this(), reply = std::move(reply), route = d.route]() mutable {
          bool ok = true;
          try {
            if (route == Route::Download) {
              self->srv().download(reply, self->req_);
            } else {
              self->srv().handleFile(reply, self->req_);
            }
          } catch (const std::exception& e) {
            ok = false;
            self->srv().Logger->Error(config::kTxn, "HandlerFailed", "request %s %s failed: %s", self->req_.Method,
                                      self->req_.Path, std::string(e.what()));
          }
          net::post(self->stream_.get_executor(), [self, reply = std::move(reply), ok]() mutable {
            if (!ok) return self->Close();
            self->Finish(std::move(reply), true);
          });
        });
        return;
    }
  }

  template <class Msg>
  void FillHeaders(Msg& res, const Reply& reply) {
    res.version(version_);
    res.result(static_cast<unsigned>(reply.Status));
    for (const auto& [k, v] : reply.Headers) res.insert(k, v);
    res.set(http::field::date, HTTPDate());
    res.keep_alive(keepAlive_);
  }

  // Writes the reply; `logged`: the request passed the logging layer (not the bare "OPTIONS *").
  void Finish(Reply reply, bool logged) {
    if (closed_) return;
    logged_ = logged;
    if (run_.shuttingDown) keepAlive_ = false;
    const bool head = req_.Method == "HEAD";
    stream_.expires_at(writeDeadline_);
    if (reply.File) {
      file_ = std::move(reply.File);
      fileSize_ = reply.FileSize;
      fileOffset_ = 0;
      auto res = std::make_shared<http::response<http::empty_body>>();
      FillHeaders(*res, reply);
      res->content_length(fileSize_);
      if (head) file_.reset();
      http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
        if (ec) return self->Close();
        if (!self->file_) return self->OnWritten();
        beast::error_code e;
        self->stream_.socket().native_non_blocking(true, e);
        self->SendFileBody();
      });
      return;
    }
    if (!reply.Body.empty() && reply.Get("Content-Type").empty()) reply.Set("Content-Type", DetectContentType(reply.Body));
    if (head) {
      auto res = std::make_shared<http::response<http::empty_body>>();
      FillHeaders(*res, reply);
      if (reply.Get("Content-Length").empty()) res->content_length(reply.Body.size());
      return Write(res);
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    FillHeaders(*res, reply);
    res->body() = std::move(reply.Body);
    if (res->find(http::field::content_length) == res->end()) res->prepare_payload();
    Write(res);
  }

  template <class Res>
  void Write(std::shared_ptr<Res> res) {
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->OnWritten();
    });
  }

  // Streams the file with the kernel's copy; cut off when the client accepts nothing for the write
  // time-out (a slow but moving transfer of any size goes on).
  void SendFileBody() {
    for (int round = 0; round < 16; ++round) {
      if (closed_) return;
      if (fileOffset_ >= fileSize_) {
        file_.reset();
        return OnWritten();
      }
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize_ - fileOffset_, kSendChunk));
      auto r = platform::SendFile(static_cast<platform::SocketHandle>(stream_.socket().native_handle()), *file_,
                                  fileOffset_, want);
      if (!r || (!r->wouldBlock && r->sent == 0)) return Close();  // client gone, or the file shrank
      if (r->wouldBlock) return AwaitWritable();
      fileOffset_ += r->sent;
    }
    // Let the other connections of this thread have a turn.
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->SendFileBody(); });
  }

  void AwaitWritable() {
    const std::uint64_t gen = ++waitGen_;
    timer_.expires_after(srv().Limits.write);
    timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->waitGen_) return;
      self->Close();
    });
    stream_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this(), gen](beast::error_code ec) {
      if (gen != self->waitGen_) return;
      ++self->waitGen_;
      self->timer_.cancel();
      if (ec) return self->Close();
      self->SendFileBody();
    });
  }

  void OnWritten() {
    if (logged_) {
      srv().Logger->Debug(req_.Header("endpointID"), "method: %v url: %v address: %v time: %v", req_.Method, req_.Path,
                          remote_, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_));
    }
    if (!keepAlive_ || run_.shuttingDown) return Close();
    WaitForRequest(false);
  }

  void WriteRawAndClose(std::string text) {
    auto buf = std::make_shared<std::string>(std::move(text));
    stream_.expires_after(srv().Limits.write);
    net::async_write(stream_, net::buffer(*buf), [self = shared_from_this(), buf](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->Linger();
    });
  }

  // After an error reply: stop sending and read what the client still sends for a moment, so that
  // closing does not reset the connection before the client has read the reply.
  void Linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLinger);
    auto sink = std::make_shared<std::array<char, 16384>>();
    DrainOnce(sink);
  }
  void DrainOnce(std::shared_ptr<std::array<char, 16384>> sink) {
    stream_.async_read_some(net::buffer(*sink), [self = shared_from_this(), sink](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->DrainOnce(sink);
    });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    timer_.cancel();
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  ServerRun& run_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
  Request req_;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool idle_ = true;
  bool closed_ = false;
  bool logged_ = true;
  Clock::time_point readDeadline_{}, writeDeadline_{}, start_{};
  std::shared_ptr<platform::ReadOnlyFile> file_;
  std::uint64_t fileSize_ = 0, fileOffset_ = 0;
  std::uint64_t waitGen_ = 0;
};

void Accept(ServerRun& run) {
  run.acceptor.async_accept(net::make_strand(run.ioc), [&run](beast::error_code ec, tcp::socket socket) {
    if (!run.acceptor.is_open() || run.shuttingDown) return;
    if (ec) {
      // Out of descriptors or a transient failure: pause briefly instead of spinning.
      run.acceptRetry.expires_after(std::chrono::milliseconds(50));
      run.acceptRetry.async_wait([&run](beast::error_code e) {
        if (!e) Accept(run);
      });
      return;
    }
    std::make_shared<Session>(std::move(socket), run)->Start();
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

errors::Error Listen(ServerRun& run, const std::string& host, std::int64_t port, const std::string& address) {
  auto fail = [&](const beast::error_code& ec) {
    return errors::Error::New(textfmt::Sprintf("listen tcp %s: %s", address, ec.message()));
  };
  if (port < 0 || port > 65535) return errors::Error::New(textfmt::Sprintf("listen tcp %s: invalid port", address));
  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(run.ioc);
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
  if (ep.address().is_v6() && ep.address().is_unspecified()) run.acceptor.set_option(net::ip::v6_only(false), ec);
  run.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  run.acceptor.bind(ep, ec);
  if (ec) return fail(ec);
  run.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  return {};
}

}  // namespace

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
  const std::string address = textfmt::Sprintf("%v:%v", Cfg->Hostname, Cfg->Port);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned ioThreads = IoThreads ? IoThreads : cores;
  const unsigned downloadThreads = WorkerThreads ? WorkerThreads : 32;
  const unsigned fileThreads = WorkerThreads ? WorkerThreads : std::max(4u, 2 * cores);
  auto run = std::make_unique<ServerRun>(*this, downloadThreads, fileThreads);

  Uptime = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count();

  // The shutdown watcher: waits for the cycle's cancellation (or for the end of this run).
  std::mutex wm;
  std::condition_variable_any wcv;
  bool runEnded = false;
  std::thread watcher([&] {
    {
      std::unique_lock lock(wm);
      if (wcv.wait(lock, ctx.Token(), [&] { return runEnded; })) return;
    }
    Logger->Info(config::kTxn, "shutdown request (/shutdown %v)", "context canceled");
    run->shuttingDown = true;
    net::post(run->ioc, [&] {
      beast::error_code ec;
      run->acceptor.close(ec);
      run->sweepTimer.cancel();
      run->acceptRetry.cancel();
    });
    for (auto& s : run->Live()) s->CloseIfIdle();
    const auto deadline = Clock::now() + Limits.shutdownGrace;
    bool drained;
    {
      std::unique_lock lock(run->m);
      drained = run->cv.wait_until(lock, deadline, [&] { return run->sessions.empty(); });
    }
    if (!drained) {
      Logger->Error(config::kTxn, "GracefullShutdownError", "could not gracefully shutdown the server: %s\n",
                    "context deadline exceeded");
      for (auto& s : run->Live()) s->ForceClose();
    }
    run->work.reset();
    run->downloads.join();
    run->files.join();
    run->ioc.stop();
  });
  auto endWatcher = [&] {
    {
      std::lock_guard lock(wm);
      runEnded = true;
    }
    wcv.notify_all();
    watcher.join();
  };

  Logger->Info(config::kTxn, "starting HTTP Server: %v", address);
  if (auto err = Listen(*run, Cfg->Hostname, Cfg->Port, address)) {
    const std::string text = textfmt::Sprintf("Starting HTTP Server failed with error: %v", err);
    Logger->Error(config::kTxn, "HTTPServerFailed", "%s", text);
    setListening(0);
    ReportOutcome out;
    if (errorDal) out = errorDal(text, std::string(config::kTxn));
    Logger->Info(config::kTxn, "sent error to agentCore: %v, got response: %v", out.err, out.reply);
    endWatcher();
    return;
  }
  setListening(run->acceptor.local_endpoint().port());
  Accept(*run);
  ScheduleSweep(*run);

  std::vector<std::thread> threads;
  auto runLoop = [&] {
    for (;;) {
      try {
        run->ioc.run();
        return;
      } catch (const std::exception& e) {
        Logger->Error(config::kTxn, "HTTPServerFailed", "fault in the download service: %s", std::string(e.what()));
      }
    }
  };
  for (unsigned i = 1; i < ioThreads; ++i) threads.emplace_back(runLoop);
  runLoop();
  for (auto& t : threads) t.join();
  endWatcher();
  {
    std::lock_guard lock(listenMu_);
    listeningPort_ = 0;
  }
  run.reset();
}

}  // namespace server
