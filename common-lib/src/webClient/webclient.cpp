#include "runtime/util/ascii.h"
#include "webClient/webclient.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>

#include "runtime/util/base64.h"
#include "webClient/curl_transport.h"
#include "webClient/url.h"

namespace webClient {
namespace {

using Clock = std::chrono::steady_clock;

// Failures that look like the machine or the upstream being unreachable.
constexpr std::string_view kOfflineMarkers =
    "timeout, connection refused, connection was aborted, no such host, connection was forcibly "
    "closed";

errors::Error checkOffline(const errors::Error& err) {
  const std::string text = err.Text();
  std::string_view rest = kOfflineMarkers;
  for (;;) {
    const auto comma = rest.find(',');
    if (text.find(rest.substr(0, comma)) != std::string::npos) {
      return errors::Error::Wrap(textfmt::Sprintf("%s : %v", "ErrClientOffline", text), err);
    }
    if (comma == std::string_view::npos) return err;
    rest.remove_prefix(comma + 1);
  }
}

// "GET" -> "Get", the operation word of error texts.
std::string OpName(const std::string& method) {
  std::string op = method.empty() ? "Get" : method;
  for (std::size_t i = 1; i < op.size(); ++i) op[i] = util::AsciiLower(op[i]);
  return op;
}

std::string Base64(std::string_view in) { return util::EncodeBase64(in); }

// Drops every credential header of `h`.
void DropCredentials(Header& h) {
  std::vector<std::string> names;
  for (const auto& [name, values] : h.All()) {
    if (IsCredentialHeader(name)) names.push_back(name);
  }
  for (const auto& name : names) h.Del(name);
}

class ClientServiceBase : public HTTPClientService {
 public:
  ClientServiceBase(ClientConfig cfg, bool tlsKind, bool direct)
      : cfg_(std::move(cfg)), tlsKind_(tlsKind), direct_(direct) {}

  errors::Error Create() override {
    std::lock_guard l(mu_);
    if (transport_) return {};
    transport_ = std::make_shared<detail::Transport>(Settings());
    return {};
  }

  void SetCheckRedirect(RedirectPolicy policy) override {
    std::lock_guard l(mu_);
    policy_ = std::make_shared<const RedirectPolicy>(std::move(policy));
  }

  errors::Result<Response> Do(Request& req) override {
    if (auto err = Create()) return errors::Fail(err);
    std::shared_ptr<detail::Transport> transport;
    std::shared_ptr<const RedirectPolicy> clientPolicy;
    {
      std::lock_guard l(mu_);
      transport = transport_;
      clientPolicy = policy_;
    }
    const RedirectPolicy& policy =
        req.CheckRedirect ? req.CheckRedirect
                          : (clientPolicy && *clientPolicy ? *clientPolicy : defaultPolicy_);

    return Exchange(*transport, req, policy);
  }

 private:
  detail::TransportSettings Settings() const {
    detail::TransportSettings s;
    s.sessionCache = tlsKind_;
    s.verifyPeer = tlsKind_ ? cfg_.ValidateSSLCertificate : true;
    if (direct_) {
      s.proxyMode = detail::ProxyMode::kNone;
    } else if (cfg_.UseIEProxy) {
      s.proxyMode = detail::ProxyMode::kSystem;
    } else if (!cfg_.ProxySetting.IP.empty()) {
      const auto& p = cfg_.ProxySetting;
      const std::string url = textfmt::Sprintf("%s://%s:%d", p.Protocol, p.IP, p.Port);
      if (ParseURL(url)) {
        s.proxyMode = detail::ProxyMode::kFixed;
        s.fixedProxy = url;
        // The user information always goes with the proxy, empty or not.
        s.proxyAuthorization = "Basic " + Base64(p.UserName + ":" + p.Password);
      } else {
        s.proxyMode = detail::ProxyMode::kEnvironment;  // an unusable address falls back silently
      }
    } else {
      s.proxyMode = detail::ProxyMode::kEnvironment;
    }
    s.dialTimeoutMs = static_cast<long>(cfg_.DialTimeoutSecond * 1000);
    s.tlsHandshakeTimeoutMs = static_cast<long>(cfg_.TLSHandshakeTimeoutSecond * 1000);
    s.expectContinueMs = static_cast<long>(cfg_.ExpectContinueTimeoutSecond * 1000);
    s.stallTimeoutSec = static_cast<long>(std::max<std::int64_t>(cfg_.StallTimeoutSecond, 0));
    s.receiveCap = cfg_.ReceiveCap;
    s.keepAliveSec = static_cast<long>(cfg_.DialKeepAliveSecond);
    s.maxIdle = cfg_.MaxIdleConns > 0 ? static_cast<std::size_t>(cfg_.MaxIdleConns) : 0;
    s.maxIdlePerHost = cfg_.MaxIdleConnsPerHost == 0 ? 2
                       : cfg_.MaxIdleConnsPerHost < 0
                           ? 0
                           : static_cast<std::size_t>(cfg_.MaxIdleConnsPerHost);
    s.idleTimeout =
        std::chrono::seconds(cfg_.IdleConnTimeoutMinute > 0 ? cfg_.IdleConnTimeoutMinute * 60 : 0);
    if (!cfg_.AllowLocalUpstreams) {
      s.addressPolicy =
          cfg_.LocalUpstreamCheck ? cfg_.LocalUpstreamCheck : AddressPolicy(RefuseLocalUpstreams);
    }
    s.allowedHosts = cfg_.AllowedUpstreamHosts;
    return s;
  }

  std::optional<Clock::time_point> Deadline() const {
    if (cfg_.TimeoutMillisecond >= 1)
      return Clock::now() + std::chrono::milliseconds(cfg_.TimeoutMillisecond);
    if (cfg_.TimeoutMinute > 0) return Clock::now() + std::chrono::minutes(cfg_.TimeoutMinute);
    return std::nullopt;
  }

  // One request with its redirect chain, under one overall time limit.
  errors::Result<Response> Exchange(detail::Transport& transport, const Request& req,
                                    const RedirectPolicy& policy) {
    const auto deadline = Deadline();
    const std::string op = OpName(req.Method);
    std::vector<Request> via;
    Request cur = req;
    for (;;) {
      long timeoutMs = 0;
      if (deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) {
          return errors::Fail(checkOffline(
              errors::Error::New(op + " \"" + cur.URL + "\": request timeout exceeded")));
        }
        timeoutMs = static_cast<long>(left);
      }
      errors::Error sinkErr;
      auto hop = transport.RoundTrip(cur, true, timeoutMs, sinkErr);
      if (sinkErr) return errors::Fail(sinkErr);
      if (!hop)
        return errors::Fail(checkOffline(
            errors::Error::Wrap(op + " \"" + cur.URL + "\": " + hop.error().Text(), hop.error())));
      if (!hop->redirect) return std::move(hop->head);

      Request next;
      next.URL = hop->location;
      next.OnResponse = req.OnResponse;
      next.CheckRedirect = req.CheckRedirect;
      next.Cancel = req.Cancel;
      const int code = hop->head.StatusCode;
      const bool toGet = (code == 303 && cur.Method != "HEAD") ||
                         ((code == 301 || code == 302) && cur.Method == "POST");
      next.Method = toGet ? "GET" : cur.Method;
      if (!toGet) next.Body = cur.Body;
      via.push_back(std::move(cur));
      // Credentials belong to the origin they were given for: a redirect elsewhere (another host or
      // port, or down from https to http) goes without them, whatever the policy sets.
      const bool keepCredentials = CredentialsFollow(via, next.URL);
      for (const auto& [name, values] : req.Header.All()) {
        if (!keepCredentials && IsCredentialHeader(name)) continue;
        for (const auto& v : values) next.Header.Add(name, v);
      }
      if (auto err = policy(next, via)) {
        return errors::Fail(
            checkOffline(errors::Error::Wrap(op + " \"" + next.URL + "\": " + err.Text(), err)));
      }
      if (!keepCredentials) DropCredentials(next.Header);
      cur = std::move(next);
    }
  }

  const ClientConfig cfg_;
  const bool tlsKind_;
  const bool direct_;
  const RedirectPolicy defaultPolicy_ = DefaultCheckRedirect;
  std::mutex mu_;
  std::shared_ptr<detail::Transport> transport_;
  std::shared_ptr<const RedirectPolicy> policy_;
};

// The plain client: the transport with the platform's default TLS settings.
class PlainClientService final : public ClientServiceBase {
 public:
  PlainClientService(ClientConfig cfg, bool direct)
      : ClientServiceBase(std::move(cfg), false, direct) {}
};

// The TLS client: its own verification switch and a shared session cache.
class TlsClientService final : public ClientServiceBase {
 public:
  TlsClientService(ClientConfig cfg, bool direct)
      : ClientServiceBase(std::move(cfg), true, direct) {}
};

std::shared_ptr<HTTPClientService> Make(ClientConfig cfg, std::int64_t clientType, bool direct) {
  if (clientType == kTLSClientType)
    return std::make_shared<TlsClientService>(std::move(cfg), direct);
  return std::make_shared<PlainClientService>(std::move(cfg), direct);
}

}  // namespace

bool CredentialsFollow(std::span<const Request> via, const std::string& nextURL) {
  if (via.empty()) return true;
  const std::string& origin = via.front().URL;
  for (const auto& r : via.subspan(1)) {
    if (!SameOrigin(origin, r.URL)) return false;
  }
  return SameOrigin(origin, nextURL);
}

errors::Error DefaultCheckRedirect(Request&, std::span<const Request> via) {
  if (via.size() >= 10) return errors::Error::New("stopped after 10 redirects");
  return {};
}

std::shared_ptr<HTTPClientService> NewClientService(ClientConfig cfg, std::int64_t clientType) {
  return Make(std::move(cfg), clientType, false);
}

std::shared_ptr<HTTPClientService> NewDirectClientService(ClientConfig cfg,
                                                          std::int64_t clientType) {
  return Make(std::move(cfg), clientType, true);
}

const errors::Error& ErrProxyConnect() {
  static const errors::Error e = errors::Error::New("proxyconnect");
  return e;
}

}  // namespace webClient
