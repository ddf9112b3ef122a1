#include "webClient/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "runtime/fiber/scheduler.h"
#include "runtime/util/http_status.h"
#include "runtime/util/sync.h"
#include "textfmt/textfmt.h"
#include "webClient/url.h"

namespace webClient::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Bodies of redirect answers are dropped; past this size the connection is given up instead.
constexpr std::int64_t kMaxDroppedRedirectBody = 64 * 1024;
// Receive buffer per exchange: large pieces keep the copy to disk cheap.
constexpr long kReceiveBuffer = 512 * 1024;

// The static makes the process-wide libcurl setup run once, even when transports are built on
// several threads at the same time.
void GlobalInit() {
  static const bool once = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)once;
}

// A failure to reach or pass through the proxy: the caller retries such a request without it.
errors::Error ProxyFailure(std::string text) {
  return errors::Error::Wrap(std::move(text), ErrProxyConnect());
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

void Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next) {
    // libcurl returns the head of the extended list, which still contains the old nodes. The old
    // pointer must be let go without freeing them. If the append fails, the list stays as it was.
    list.release();
    list.reset(next);
  }
}

// State of one exchange, shared with libcurl's callbacks.
struct Exchange {
  const Request* req = nullptr;
  bool follow = false;
  Hop hop;
  bool headDone = false;
  std::string lastName;
  io::Writer* writer = nullptr;
  BandwidthCap* cap = nullptr;
  errors::Error sinkErr;
  errors::Error locationErr;
  errors::Error cancelErr;  // the reason the caller's Cancel gave
  std::int64_t dropped = 0;
  bool droppedTooMuch = false;
  // Under a cap: the body bytes booked and not yet let through, and whether the transfer is
  // paused until then (the transfer engine carries it on at that time).
  bool booked = false;
  Clock::time_point allowedAt{};
  std::uint64_t bookedGeneration = 0;
  bool paused = false;

  // Throws away the fields of an earlier header block, so those of an interim answer do not end up
  // in the final one. `req` must be set first.
  void ResetHead() {
    hop.head = Response{};
    hop.head.URL = req->URL;
    lastName.clear();
  }

  // Status line "HTTP/1.1 200 OK".
  void StatusLine(std::string_view line) {
    ResetHead();
    const auto sp = line.find(' ');
    if (sp == std::string_view::npos) return;
    std::string_view rest = line.substr(sp + 1);
    int code = 0;
    std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(3, rest.size()), code);
    hop.head.StatusCode = code;
    std::string_view reason = rest.size() > 4 ? Trim(rest.substr(4)) : std::string_view{};
    hop.head.Status = std::to_string(code) + " " +
                      std::string(reason.empty() ? util::ReasonPhrase(code) : reason);
  }

  // The end of a header block. Returns false to stop the exchange.
  bool EndOfHead() {
    const int code = hop.head.StatusCode;
    if (code >= 100 && code < 200 && code != 101) {  // interim answer; the real one follows
      ResetHead();
      return true;
    }
    headDone = true;
    if (const std::string cl = hop.head.Header.Get("Content-Length"); !cl.empty()) {
      std::int64_t n = -1;
      if (std::from_chars(cl.data(), cl.data() + cl.size(), n).ec == std::errc())
        hop.head.ContentLength = n;
    }
    const std::string location = hop.head.Header.Get("Location");
    if (follow && IsRedirect(code) && !location.empty()) {
      auto target = ResolveReference(req->URL, location);
      if (!target) {
        locationErr = target.error();
        return false;
      }
      hop.redirect = true;
      hop.location = *target;
      return true;
    }
    if (req->OnResponse) {
      auto w = req->OnResponse(hop.head);
      if (!w) {
        sinkErr = w.error();
        return false;
      }
      writer = *w;
    }
    return true;
  }

  void HeaderLine(std::string_view line) {
    if (line.front() == ' ' || line.front() == '\t') {  // folded continuation of the previous field
      if (auto* v = const_cast<std::vector<std::string>*>(hop.head.Header.Values(lastName));
          v && !v->empty()) {
        v->back() += " " + std::string(Trim(line));
      }
      return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    lastName = std::string(Trim(line.substr(0, colon)));
    hop.head.Header.Add(lastName, std::string(Trim(line.substr(colon + 1))));
  }
};

// Called by libcurl for each header line. Returning anything but the given length makes libcurl
// abort with CURLE_WRITE_ERROR; the reason is left in the Exchange for RoundTrip.
size_t OnHeader(char* buf, size_t size, size_t n, void* ud) {
  auto* ex = static_cast<Exchange*>(ud);
  const size_t len = size * n;
  if (ex->headDone) return len;  // trailers
  std::string_view line(buf, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ex->StatusLine(line);
  } else if (line.empty()) {
    if (!ex->EndOfHead()) return 0;
  } else {
    ex->HeaderLine(line);
  }
  return len;
}

size_t OnBody(char* buf, size_t size, size_t n, void* ud) {
  auto* ex = static_cast<Exchange*>(ud);
  const size_t len = size * n;
  if (ex->hop.redirect || ex->writer == nullptr) {
    ex->dropped += static_cast<std::int64_t>(len);
    if (ex->hop.redirect && ex->dropped > kMaxDroppedRedirectBody) {
      ex->droppedTooMuch = true;
      return 0;
    }
    return len;
  }
  // Under a cap a piece is booked and the transfer paused until its time: nothing is read
  // meanwhile, so the sender is slowed down by the connection's own flow control, and no thread
  // waits. A change of rate lets a paused piece through at once; it is then booked at the new rate.
  if (ex->cap) {
    if (!ex->booked) {
      ex->allowedAt = ex->cap->Book(len);
      ex->bookedGeneration = ex->cap->Generation();
      ex->booked = true;
    }
    if (Clock::now() < ex->allowedAt && ex->cap->Generation() == ex->bookedGeneration) {
      ex->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    ex->booked = false;
  }
  auto w = ex->writer->Write(std::span<const char>(buf, len));
  if (!w) {
    ex->sinkErr = w.error();
    return 0;
  }
  ex->hop.head.BodyBytes += static_cast<std::int64_t>(len);
  return len;
}

// libcurl calls this about once a second while nothing moves and more often while data flows, so
// the caller's verdict ends a transfer to a silent peer as soon as it is given.
int OnTransferInfo(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(ud);
  if (!ex->cancelErr) ex->cancelErr = ex->req->Cancel();
  return ex->cancelErr ? 1 : 0;
}

std::string SocketPhrase(long osErrno, const std::string& fallback) {
  switch (platform::ClassifySocketError(osErrno)) {
    case platform::SocketFailure::kRefused:
      return "connection refused";
    case platform::SocketFailure::kReset:
      return "connection was forcibly closed by the remote host";
    case platform::SocketFailure::kAborted:
      return "connection was aborted";
    case platform::SocketFailure::kTimedOut:
      return "i/o timeout";
    case platform::SocketFailure::kUnreachable:
      return "network is unreachable";
    default:
      return fallback;
  }
}

// Runs every transfer of a transport on one thread through libcurl's multi interface: a caller
// hands its prepared handle over and waits through fiber::Await, so a job on a fiber pool gives its
// thread back while its upstream is slow or silent, and hundreds of transfers cost one thread. The
// body and head callbacks run on the engine's thread. Connections are kept in the multi handle's
// cache between transfers. The thread starts with the first transfer and is joined by the
// destructor, when no transfer can be in flight any more (every caller holds the transport).
class TransferEngine {
 public:
  explicit TransferEngine(std::size_t maxIdle) : maxIdle_(maxIdle) {}
  ~TransferEngine() {
    {
      std::lock_guard l(m_);
      stop_ = true;
    }
    if (multi_) curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    if (multi_) curl_multi_cleanup(multi_);
  }
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  // Runs the transfer of `h` (its callbacks get `ex`) to its end and returns libcurl's result.
  CURLcode Perform(CURL* h, Exchange& ex) {
    Transfer t{h, &ex};
    fiber::Await([&](fiber::Resume done) {
      t.done = std::move(done);
      if (!submit(&t)) {
        t.rc = CURLE_FAILED_INIT;
        auto finish = std::move(t.done);
        finish();
      }
    });
    return t.rc;
  }

 private:
  struct Transfer {
    CURL* h;
    Exchange* ex;
    CURLcode rc = CURLE_OK;
    fiber::Resume done;
  };

  bool submit(Transfer* t) {
    std::lock_guard l(m_);
    if (stop_) return false;
    if (!multi_) {
      multi_ = curl_multi_init();
      if (!multi_) return false;
      if (maxIdle_ > 0)
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(maxIdle_));
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
        return false;
      }
    }
    incoming_.push_back(t);
    curl_multi_wakeup(multi_);
    return true;
  }

  // Ends a transfer: the caller goes on (and may release `t`) once `done` has run.
  static void finish(Transfer* t, CURLcode rc) {
    t->rc = rc;
    auto done = std::move(t->done);
    done();
  }

  void run() {
    std::map<CURL*, Transfer*> active;
    for (;;) {
      {
        std::lock_guard l(m_);
        for (Transfer* t : incoming_) {
          if (curl_multi_add_handle(multi_, t->h) != CURLM_OK) {
            finish(t, CURLE_FAILED_INIT);
            continue;
          }
          active.emplace(t->h, t);
        }
        incoming_.clear();
        if (stop_ && active.empty()) return;
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* h = msg->easy_handle;
        const CURLcode rc = msg->data.result;
        curl_multi_remove_handle(multi_, h);
        auto it = active.find(h);
        if (it == active.end()) continue;
        Transfer* t = it->second;
        active.erase(it);
        finish(t, rc);
      }
      // Paused transfers (held to a rate cap) go on at their time; a change of rate is seen
      // within a fifth of a second.
      const auto now = Clock::now();
      auto wait = std::chrono::milliseconds(1000);
      for (auto& [h, t] : active) {
        if (!t->ex->paused) continue;
        if (t->ex->allowedAt <= now) {
          t->ex->paused = false;
          curl_easy_pause(h, CURLPAUSE_CONT);
        } else {
          wait = std::min(wait, std::max(std::chrono::milliseconds(1),
                                         std::chrono::duration_cast<std::chrono::milliseconds>(
                                             t->ex->allowedAt - now)));
          wait = std::min(wait, std::chrono::milliseconds(200));
        }
      }
      long curlWait = -1;
      curl_multi_timeout(multi_, &curlWait);
      if (curlWait >= 0) wait = std::min(wait, std::chrono::milliseconds(curlWait));
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }

  const std::size_t maxIdle_;
  std::mutex m_;
  CURLM* multi_ = nullptr;
  std::vector<Transfer*> incoming_;
  bool stop_ = false;
  std::thread thread_;
};

// TLS sessions shared between the client's handles, so a new connection to the server last talked
// to resumes its session.
class SessionShare {
 public:
  SessionShare() : share_(curl_share_init()) {
    if (!share_) return;
    // Handles running on different threads use this share at once, so libcurl needs the lock
    // callbacks before any handle is attached.
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~SessionShare() {
    // libcurl refuses to free a share that a handle still uses; RoundTrip detaches each handle
    // before releasing it.
    if (share_) curl_share_cleanup(share_);
  }
  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
    // Lock and Unlock must map a data kind to the same mutex; the modulo keeps the index inside
    // the array.
    static_cast<SessionShare*>(ud)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* ud) {
    static_cast<SessionShare*>(ud)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }
  static constexpr std::size_t kLocks = 8;
  CURLSH* share_;
  std::array<std::mutex, kLocks> locks_;
};

// Judges where a proxy would be asked to go: the proxy resolves the upstream's name itself and
// may reach any address it finds, so every one of them must pass before the proxy is asked. The
// name is resolved by libcurl, as for any transfer (its resolver does not hold the caller's
// thread), for a handle that gets no socket: nothing is connected to.
struct AddressProbe {
  const AddressPolicy* policy = nullptr;
  errors::Error refusal;
  int seen = 0;

  static curl_socket_t Open(void* self, curlsocktype, struct curl_sockaddr* address) {
    auto* p = static_cast<AddressProbe*>(self);
    if (const auto ip = platform::SocketAddressIP(&address->addr, address->addrlen)) {
      ++p->seen;
      if (!p->refusal) p->refusal = (*p->policy)(*ip);
    }
    return CURL_SOCKET_BAD;  // the next address is offered, until none is left
  }
};

errors::Error JudgeProxiedTarget(TransferEngine& engine, const Request& req, const URLParts& target,
                                 const AddressPolicy& policy, long connectMs) {
  if (const auto ip = platform::ParseIPAddress(target.Host)) return policy(*ip);
  struct EasyFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };
  const std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
  CURL* h = handle.get();
  if (!h) return errors::Error::New("cannot create a transfer handle");
  AddressProbe probe;
  probe.policy = &policy;
  Exchange ex;
  ex.req = &req;
  const std::string url = "http://" + target.Host + ":" + target.Port + "/";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);  // a kept connection would skip the lookup
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &AddressProbe::Open);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &probe);
  if (connectMs > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  const CURLcode rc = engine.Perform(h, ex);
  if (probe.refusal) return probe.refusal;
  if (probe.seen > 0) return {};
  if (rc == CURLE_COULDNT_RESOLVE_HOST)
    return textfmt::Errorf("dial tcp: lookup %s: no such host", target.Host);
  return textfmt::Errorf("the addresses of %s could not be judged: %s", target.Host,
                         curl_easy_strerror(rc));
}

}  // namespace

struct Transport::Impl {
  explicit Impl(TransportSettings s) : settings(std::move(s)), engine(settings.maxIdle) {
    if (settings.sessionCache) share = std::make_unique<SessionShare>();
  }
  TransportSettings settings;
  std::unique_ptr<SessionShare> share;
  TransferEngine engine;  // last: it ends before what its transfers use
};

Transport::Transport(TransportSettings s) {
  // Must come before Impl, whose constructor may already create a libcurl share.
  GlobalInit();
  impl_ = std::make_unique<Impl>(std::move(s));
}

// Defined here because destroying impl_ needs the complete Impl type.
Transport::~Transport() = default;

errors::Result<Hop> Transport::RoundTrip(const Request& req, bool follow, long timeoutMs,
                                         errors::Error& sinkErr) {
  const TransportSettings& s = impl_->settings;
  auto parts = ParseURL(req.URL);
  if (!parts) return errors::Fail(parts.error());
  if (parts->Scheme != "http" && parts->Scheme != "https") {
    // Only web resources are fetched: never local files or other protocols an upstream could name.
    return errors::Fail(textfmt::Errorf("unsupported protocol scheme %q", parts->Scheme));
  }
  if (parts->Host.empty()) return errors::Fail("no Host in request URL");

  std::string proxy;
  switch (s.proxyMode) {
    case ProxyMode::kFixed:
      proxy = s.fixedProxy;
      break;
    case ProxyMode::kEnvironment:
      proxy = platform::EnvironmentProxyForURL(req.URL);
      break;
    case ProxyMode::kSystem: {
      auto p = platform::SystemProxyForURL(req.URL);
      if (!p)
        return errors::Fail(
            ProxyFailure(textfmt::Sprintf("proxyconnect: system proxy: %s", p.error())));
      proxy = *p;
      break;
    }
    case ProxyMode::kNone:
      break;
  }

  // A site's allow-list is asked first: a host it does not name is never looked up.
  if (auto err = RefuseUnlistedHost(parts->Host, s.allowedHosts)) return errors::Fail(err);
  const long connectMs = s.dialTimeoutMs + (parts->Scheme == "https" ? s.tlsHandshakeTimeoutMs : 0);
  if (!proxy.empty() && s.addressPolicy) {
    if (auto err = JudgeProxiedTarget(impl_->engine, req, *parts, s.addressPolicy, connectMs))
      return errors::Fail(err);
  }

  struct EasyFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };
  const std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
  CURL* h = handle.get();
  if (!h) return errors::Fail("cannot create a transfer handle");

  Exchange ex;
  ex.req = &req;
  ex.follow = follow;
  ex.cap = s.receiveCap.get();
  ex.ResetHead();
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION,
                   0L);  // redirects are followed one hop at a time by the client
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  // Under a cap a piece of body is let through at a time: one receive buffer of a tenth of a
  // second's worth keeps the rate smooth.
  const bool capped = ex.cap && ex.cap->Rate() > 0;
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE,
                   capped ? static_cast<long>(ex.cap->Piece()) : kReceiveBuffer);
  if (req.Cancel) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnTransferInfo);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (s.idleTimeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(s.idleTimeout.count()));
  // Without idle connections per host, none is kept for the next transfer.
  if (s.maxIdlePerHost == 0) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);

  if (req.Method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  if (!req.Body.empty() || (req.Method != "GET" && req.Method != "HEAD")) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.c_str());
  }

  Slist headers;
  for (const auto& [name, values] : req.Header.All()) {
    for (const auto& v : values) Append(headers, v.empty() ? name + ";" : name + ": " + v);
  }
  // No content coding is asked for: a package is stored as the identity bytes its checksum names.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  // Send only what the caller asked for: no library defaults the upstream would not expect.
  if (!req.Header.Values("Accept")) Append(headers, "Accept:");
  if (!req.Header.Values("Content-Type")) Append(headers, "Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  Slist proxyHeaders;
  curl_easy_setopt(h, CURLOPT_PROXY,
                   proxy.c_str());  // "" also keeps libcurl from reading the environment itself
  if (!proxy.empty()) {
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, s.verifyPeer ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, s.verifyPeer ? 2L : 0L);
    if (s.proxyMode == ProxyMode::kFixed) {
      Append(proxyHeaders, "Proxy-Authorization: " + s.proxyAuthorization);
      curl_easy_setopt(h, CURLOPT_PROXYHEADER, proxyHeaders.get());
      curl_easy_setopt(h, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    }
  }

  // Through a proxy the upstream was judged above; the only socket opened is the proxy's.
  static const AddressPolicy kNoPolicy;
  AddressGuard guard(proxy.empty() ? s.addressPolicy : kNoPolicy);
  guard.Install(h);

  if (timeoutMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  if (s.stallTimeoutSec > 0) {
    // Below one byte a second for the whole period: nothing is moving.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, s.stallTimeoutSec);
  }
  if (connectMs > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  if (s.expectContinueMs > 0)
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, s.expectContinueMs);
  if (s.keepAliveSec >= 0) {
    const long period = s.keepAliveSec == 0 ? 15L : s.keepAliveSec;
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, period);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, period);
  }

  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, s.verifyPeer ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, s.verifyPeer ? 2L : 0L);
  if (impl_->share && impl_->share->get()) {
    curl_easy_setopt(h, CURLOPT_SHARE, impl_->share->get());
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }

  const CURLcode rc = impl_->engine.Perform(h, ex);

  long osErrno = 0, connectCode = 0;
  curl_off_t connectTime = 0;
  double totalTime = 0;
  curl_easy_getinfo(h, CURLINFO_TOTAL_TIME, &totalTime);
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectTime);

  if (ex.sinkErr) {
    sinkErr = ex.sinkErr;
    return errors::Fail(ex.sinkErr);
  }
  if (ex.locationErr) return errors::Fail(ex.locationErr);
  if (rc == CURLE_ABORTED_BY_CALLBACK && ex.cancelErr) return errors::Fail(ex.cancelErr);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && ex.droppedTooMuch)) return std::move(ex.hop);
  // No connection could be opened because an address was refused: that is the reason to give.
  if (guard.Refusal()) return errors::Fail(guard.Refusal());

  // Describe the failure in words that say where it happened; offline-looking failures carry the
  // markers the caller's classification looks for.
  const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  const std::string target = parts->Host + ":" + parts->Port;
  const bool viaProxy = !proxy.empty();
  std::string proxyTarget;
  if (viaProxy) {
    auto pp = ParseURL(proxy);
    proxyTarget = pp ? pp->Host + ":" + pp->Port : std::string("proxy");
  }
  if (viaProxy && connectCode != 0 && (connectCode < 200 || connectCode > 299)) {
    return errors::Fail(ProxyFailure(textfmt::Sprintf(
        "proxyconnect: proxy refused the tunnel to %s with status %d", target, connectCode)));
  }
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return errors::Fail(textfmt::Errorf("dial tcp: lookup %s: no such host", parts->Host));
    case CURLE_COULDNT_RESOLVE_PROXY:
      return errors::Fail(ProxyFailure(
          textfmt::Sprintf("proxyconnect tcp: dial tcp: lookup %s: no such host", proxyTarget)));
    case CURLE_COULDNT_CONNECT: {
      const std::string dial =
          textfmt::Sprintf("dial tcp %s: connect: %s", viaProxy ? proxyTarget : target,
                           SocketPhrase(osErrno, detail));
      return errors::Fail(viaProxy ? ProxyFailure("proxyconnect tcp: " + dial)
                                   : errors::Error::New(dial));
    }
    case CURLE_OPERATION_TIMEDOUT:
      if (connectTime == 0) {
        const std::string dial = textfmt::Sprintf("dial tcp %s: i/o timeout (%s)",
                                                  viaProxy ? proxyTarget : target, detail);
        return errors::Fail(viaProxy ? ProxyFailure("proxyconnect tcp: " + dial)
                                     : errors::Error::New(dial));
      }
      if (s.stallTimeoutSec > 0 &&
          (timeoutMs <= 0 || totalTime * 1000 < static_cast<double>(timeoutMs) * 0.99)) {
        return errors::Fail(textfmt::Sprintf("stalled: nothing received for %d s (i/o timeout)",
                                             s.stallTimeoutSec));
      }
      return errors::Fail("request timeout exceeded (" + detail + ")");
    case CURLE_PROXY:
      return errors::Fail(ProxyFailure("proxyconnect: " + detail));
    case CURLE_RECV_ERROR:
      return errors::Fail("read: " + SocketPhrase(osErrno, detail));
    case CURLE_SEND_ERROR:
      return errors::Fail("write: " + SocketPhrase(osErrno, detail));
    case CURLE_GOT_NOTHING:
      return errors::Fail("EOF (empty reply from server)");
    case CURLE_PARTIAL_FILE:
      return errors::Fail("unexpected EOF (" + detail + ")");
    case CURLE_PEER_FAILED_VERIFICATION:
      return errors::Fail("tls: failed to verify certificate: " + detail);
    case CURLE_SSL_CONNECT_ERROR:
      return errors::Fail("tls: handshake failure: " + detail);
    default:
      return errors::Fail(detail);
  }
}

}  // namespace webClient::detail
