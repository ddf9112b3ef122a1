#include "webClient/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/platform.h"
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

void GlobalInit() {
  static const bool once = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)once;
}

// A failure to reach or pass through the proxy: the caller retries such a request without it.
errors::Error ProxyFailure(std::string text) { return errors::Error::Wrap(std::move(text), ErrProxyConnect()); }

bool IsRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

void Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next) {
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
    hop.head.Status = std::to_string(code) + " " + std::string(reason.empty() ? util::ReasonPhrase(code) : reason);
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
      if (std::from_chars(cl.data(), cl.data() + cl.size(), n).ec == std::errc()) hop.head.ContentLength = n;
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
      if (auto* v = const_cast<std::vector<std::string>*>(hop.head.Header.Values(lastName)); v && !v->empty()) {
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
  // Under a cap the body is let through piece by piece; while this waits nothing is read, so the
  // sender is slowed down by the connection's own flow control.
  for (size_t off = 0; off < len;) {
    const size_t piece = ex->cap ? std::min(len - off, ex->cap->Piece()) : len - off;
    if (ex->cap) ex->cap->Acquire(piece);
    auto w = ex->writer->Write(std::span<const char>(buf + off, piece));
    if (!w) {
      ex->sinkErr = w.error();
      return 0;
    }
    ex->hop.head.BodyBytes += static_cast<std::int64_t>(piece);
    off += piece;
  }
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
    case platform::SocketFailure::kRefused: return "connection refused";
    case platform::SocketFailure::kReset: return "connection was forcibly closed by the remote host";
    case platform::SocketFailure::kAborted: return "connection was aborted";
    case platform::SocketFailure::kTimedOut: return "i/o timeout";
    case platform::SocketFailure::kUnreachable: return "network is unreachable";
    default: return fallback;
  }
}

// A pool of easy handles, each keeping the one connection it last used, keyed by destination.
class HandlePool {
 public:
  HandlePool(std::size_t maxIdle, std::size_t maxPerHost, std::chrono::seconds idleTimeout)
      : maxIdle_(maxIdle), maxPerHost_(maxPerHost), idleTimeout_(idleTimeout) {
    if (idleTimeout_.count() > 0) reaper_ = std::jthread([this](std::stop_token st) { Reap(st); });
  }
  ~HandlePool() {
    if (reaper_.joinable()) {
      reaper_.request_stop();
      cv_.notify_all();
      reaper_.join();
    }
    for (auto& [key, list] : idle_) {
      for (auto& e : list) curl_easy_cleanup(e.h);
    }
  }

  CURL* Acquire(const std::string& key) {
    std::lock_guard l(m_);
    auto it = idle_.find(key);
    if (it != idle_.end() && !it->second.empty()) {
      CURL* h = it->second.back().h;  // the most recently used connection is the likeliest alive
      it->second.pop_back();
      --count_;
      if (it->second.empty()) idle_.erase(it);
      return h;
    }
    return curl_easy_init();
  }

  void Release(const std::string& key, CURL* h) {
    std::vector<CURL*> drop;
    {
      std::lock_guard l(m_);
      auto& list = idle_[key];
      if (maxPerHost_ == 0 || list.size() >= maxPerHost_) {
        drop.push_back(h);
      } else {
        list.push_back({h, Clock::now()});
        ++count_;
        // Over the overall limit: close the connection idle for longest.
        while (maxIdle_ > 0 && count_ > maxIdle_) {
          auto oldest = idle_.end();
          for (auto i = idle_.begin(); i != idle_.end(); ++i) {
            if (!i->second.empty() && (oldest == idle_.end() || i->second.front().since < oldest->second.front().since)) oldest = i;
          }
          drop.push_back(oldest->second.front().h);
          oldest->second.pop_front();
          --count_;
          if (oldest->second.empty()) idle_.erase(oldest);
        }
      }
      if (auto i = idle_.find(key); i != idle_.end() && i->second.empty()) idle_.erase(i);
    }
    for (CURL* d : drop) curl_easy_cleanup(d);
  }

  std::size_t Count() const {
    std::lock_guard l(m_);
    return count_;
  }

 private:
  struct Entry {
    CURL* h;
    Clock::time_point since;
  };

  // Closes connections idle for longer than the idle time limit.
  void Reap(std::stop_token st) {
    std::unique_lock l(m_);
    while (!st.stop_requested()) {
      util::WaitUntil(cv_, l, st, Clock::now() + std::max<Clock::duration>(idleTimeout_ / 4, std::chrono::seconds(1)),
                      [] { return false; });
      std::vector<CURL*> drop;
      const auto limit = Clock::now() - idleTimeout_;
      for (auto it = idle_.begin(); it != idle_.end();) {
        auto& list = it->second;
        while (!list.empty() && list.front().since < limit) {
          drop.push_back(list.front().h);
          list.pop_front();
          --count_;
        }
        it = list.empty() ? idle_.erase(it) : std::next(it);
      }
      l.unlock();
      for (CURL* d : drop) curl_easy_cleanup(d);
      l.lock();
    }
  }

  const std::size_t maxIdle_, maxPerHost_;
  const std::chrono::seconds idleTimeout_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<Entry>> idle_;
  std::size_t count_ = 0;
  std::jthread reaper_;
};

// TLS sessions shared between the client's handles, so a new connection to the server last talked
// to resumes its session.
class SessionShare {
 public:
  SessionShare() : share_(curl_share_init()) {
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~SessionShare() {
    if (share_) curl_share_cleanup(share_);
  }
  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
    static_cast<SessionShare*>(ud)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* ud) {
    static_cast<SessionShare*>(ud)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }
  static constexpr std::size_t kLocks = 8;
  CURLSH* share_;
  std::array<std::mutex, kLocks> locks_;
};

}  // namespace

struct Transport::Impl {
  explicit Impl(TransportSettings s)
      : settings(std::move(s)), pool(settings.maxIdle, settings.maxIdlePerHost, settings.idleTimeout) {
    if (settings.sessionCache) share = std::make_unique<SessionShare>();
  }
  TransportSettings settings;
  HandlePool pool;
  std::unique_ptr<SessionShare> share;
};

Transport::Transport(TransportSettings s) {
  GlobalInit();
  impl_ = std::make_unique<Impl>(std::move(s));
}

Transport::~Transport() = default;

std::size_t Transport::IdleCount() const { return impl_->pool.Count(); }

errors::Result<Hop> Transport::RoundTrip(const Request& req, bool follow, long timeoutMs, errors::Error& sinkErr) {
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
    case ProxyMode::kFixed: proxy = s.fixedProxy; break;
    case ProxyMode::kEnvironment: proxy = platform::EnvironmentProxyForURL(req.URL); break;
    case ProxyMode::kSystem: {
      auto p = platform::SystemProxyForURL(req.URL);
      if (!p) return errors::Fail(ProxyFailure(textfmt::Sprintf("proxyconnect: system proxy: %s", p.error())));
      proxy = *p;
      break;
    }
    case ProxyMode::kNone: break;
  }

  const std::string key = parts->Scheme + "://" + parts->Host + ":" + parts->Port + "|" + proxy;
  CURL* h = impl_->pool.Acquire(key);
  if (!h) return errors::Fail("cannot create a transfer handle");
  curl_easy_reset(h);

  Exchange ex;
  ex.req = &req;
  ex.follow = follow;
  ex.cap = s.receiveCap.get();
  ex.ResetHead();
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed one hop at a time by the client
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  if (req.Cancel) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnTransferInfo);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (s.idleTimeout.count() > 0) curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(s.idleTimeout.count()));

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
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" also keeps libcurl from reading the environment itself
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

  AddressGuard guard(s.addressPolicy);
  guard.Install(h);

  if (timeoutMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  if (s.stallTimeoutSec > 0) {
    // Below one byte a second for the whole period: nothing is moving.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, s.stallTimeoutSec);
  }
  const long connectMs = s.dialTimeoutMs + (parts->Scheme == "https" ? s.tlsHandshakeTimeoutMs : 0);
  if (connectMs > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  if (s.expectContinueMs > 0) curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, s.expectContinueMs);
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

  const CURLcode rc = curl_easy_perform(h);

  long osErrno = 0, connectCode = 0;
  curl_off_t connectTime = 0;
  double totalTime = 0;
  curl_easy_getinfo(h, CURLINFO_TOTAL_TIME, &totalTime);
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectTime);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_SHARE, nullptr);
  impl_->pool.Release(key, h);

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
    return errors::Fail(ProxyFailure(textfmt::Sprintf("proxyconnect: proxy refused the tunnel to %s with status %d", target, connectCode)));
  }
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return errors::Fail(textfmt::Errorf("dial tcp: lookup %s: no such host", parts->Host));
    case CURLE_COULDNT_RESOLVE_PROXY:
      return errors::Fail(ProxyFailure(textfmt::Sprintf("proxyconnect tcp: dial tcp: lookup %s: no such host", proxyTarget)));
    case CURLE_COULDNT_CONNECT: {
      const std::string dial = textfmt::Sprintf("dial tcp %s: connect: %s", viaProxy ? proxyTarget : target,
                                                SocketPhrase(osErrno, detail));
      return errors::Fail(viaProxy ? ProxyFailure("proxyconnect tcp: " + dial) : errors::Error::New(dial));
    }
    case CURLE_OPERATION_TIMEDOUT:
      if (connectTime == 0) {
        const std::string dial = textfmt::Sprintf("dial tcp %s: i/o timeout (%s)", viaProxy ? proxyTarget : target, detail);
        return errors::Fail(viaProxy ? ProxyFailure("proxyconnect tcp: " + dial) : errors::Error::New(dial));
      }
      if (s.stallTimeoutSec > 0 && (timeoutMs <= 0 || totalTime * 1000 < static_cast<double>(timeoutMs) * 0.99)) {
        return errors::Fail(textfmt::Sprintf("stalled: nothing received for %d s (i/o timeout)", s.stallTimeoutSec));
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
