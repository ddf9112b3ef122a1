// The outgoing HTTP client: settings, the request and response records, and the client service
// shared by concurrent downloads. Transport details (libcurl) stay in the implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "runtime/io/io.h"
#include "runtime/util/ascii.h"
#include "textfmt/textfmt.h"
#include "webClient/address_policy.h"
#include "webClient/bandwidth.h"

namespace webClient {

// An explicit proxy. An empty IP means none.
struct ProxySetting {
  std::string IP;
  std::int64_t Port = 0;
  std::string UserName;
  std::string Password;
  std::string Protocol;  // URL scheme of the proxy, such as http
};

struct ClientConfig {
  std::int64_t MaxIdleConns = 0;
  std::int64_t MaxIdleConnsPerHost = 0;
  std::int64_t IdleConnTimeoutMinute = 0;
  std::int64_t TimeoutMinute = 0;       // whole request, body included; 0: no limit
  std::int64_t TimeoutMillisecond = 0;  // used instead of TimeoutMinute when 1 or more
  // An exchange fails once no byte arrived for this long, while it waits for the answer's head or
  // during its body; 0: no such limit. Unlike the whole-request limit it never cuts a transfer
  // that keeps moving, however long it takes.
  std::int64_t StallTimeoutSecond = 0;
  std::int64_t DialTimeoutSecond = 0;
  std::int64_t DialKeepAliveSecond = 0;
  std::int64_t TLSHandshakeTimeoutSecond = 0;
  std::int64_t ExpectContinueTimeoutSecond = 0;
  bool UseIEProxy = false;  // take the proxy from the system proxy configuration
  webClient::ProxySetting ProxySetting;
  bool ValidateSSLCertificate = false;  // TLS client kind only
  // Connections to loopback, unspecified and link-local addresses (the machine itself and its
  // link), metadata service addresses and the machine's own addresses. When false, the resolved
  // address of every connection is checked before it is opened, on every hop of a redirect chain;
  // through a proxy, every address the upstream's name resolves to is checked before the proxy
  // is asked.
  bool AllowLocalUpstreams = true;
  // The check used when AllowLocalUpstreams is false; unset means RefuseLocalUpstreams. Lets a
  // test treat one loopback upstream as a remote one.
  AddressPolicy LocalUpstreamCheck;
  // The upstream hosts that may be asked at all, on every hop of a redirect chain: names, or
  // ".example.com" for a domain and every name under it (IsAllowedUpstreamHost); empty: any host
  // the address rule allows.
  std::vector<std::string> AllowedUpstreamHosts;
  // A cap on the rate bodies are received at, shared with every other client holding it; none
  // when unset.
  std::shared_ptr<BandwidthCap> ReceiveCap;
};

// Client kinds: this value selects the TLS client, any other the plain client.
inline constexpr std::int64_t kTLSClientType = 20;

// The canonical form of a header name ("x-forwarded-for" -> "X-Forwarded-For").
using util::CanonicalHeaderKey;

// Header fields keyed by canonical name; a name may carry several values in arrival order.
class Header {
 public:
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value, or empty.
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
  const std::map<std::string, std::vector<std::string>>& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::map<std::string, std::vector<std::string>> fields_;
};

// Whether a request header carries a credential: Authorization, Proxy-Authorization, cookies, or a
// name that says it holds a key, token, secret, password, session or signature (in any letter
// case). Such a header never follows a redirect to another origin.
bool IsCredentialHeader(std::string_view name);

struct Request;

// The status line and header of a response, filled before its body is delivered.
struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK": the code and its reason phrase
  webClient::Header Header;
  std::string URL;  // URL of the request that produced this response (the last of a redirect chain)
  std::int64_t ContentLength = -1;  // -1: unknown
  std::int64_t BodyBytes = 0;       // bytes delivered to the body writer
};

// Decides whether `next` (already carrying the headers of the first request, less its credential
// headers once the chain has left its origin) is sent; `via` holds the requests made so far, oldest
// first. The policy may change `next`'s headers, but credential headers it sets are dropped again
// when `next` may not carry them (CredentialsFollow). An error stops the chain, and Do fails with
// it.
using RedirectPolicy = std::function<errors::Error(Request& next, std::span<const Request> via)>;

// Where the body of the final response goes. Called once the response's status line and header
// have arrived, before any body byte. Return a writer to receive the body, or null to drop it. A
// failure stops the exchange and Do returns that error unchanged. The writer must stay valid until
// Do returns.
using ResponseHandler = std::function<errors::Result<io::Writer*>(const Response& head)>;

struct Request {
  std::string Method = "GET";
  std::string URL;
  webClient::Header Header;
  std::string Body;  // small request bodies only
  // The body sink; without one the body is dropped.
  ResponseHandler OnResponse;
  // This request's own redirect policy; when empty the client's policy applies. A per-request
  // policy keeps concurrent requests on one client from seeing each other's policy.
  RedirectPolicy CheckRedirect;
  // Asked while the exchange runs (about once a second even when nothing arrives, more often while
  // the body moves): an error ends the exchange at once, and Do fails with it (wrapped, so Is
  // still finds it). Lets the caller give up on a slow or silent peer without waiting for it.
  std::function<errors::Error()> Cancel;
};

// The client service. Safe for concurrent use by any number of tasks.
class HTTPClientService {
 public:
  virtual ~HTTPClientService() = default;
  // Builds the underlying client once; later calls do nothing.
  virtual errors::Error Create() = 0;
  // Runs the request, follows redirects per policy and streams the final body to the request's
  // handler. Any HTTP status is a response without error. Transport failures come back as errors;
  // offline-looking ones as "ErrClientOffline : <text>". The body has been delivered on return.
  virtual errors::Result<Response> Do(Request& req) = 0;
  // Installs the policy for every later request of this client that has none of its own.
  // Create must have run.
  virtual void SetCheckRedirect(RedirectPolicy policy) = 0;
};

// The kind of a failure to reach or pass through a proxy (its texts start with "proxyconnect");
// Do's errors keep it under their own texts: test with Is.
const errors::Error& ErrProxyConnect();

// The client of the given kind (kTLSClientType: TLS client; other: plain client).
std::shared_ptr<HTTPClientService> NewClientService(ClientConfig cfg, std::int64_t clientType);

// A client of the given kind that never uses a proxy (explicit, system or environment). Used to
// retry a request after a proxy failure.
std::shared_ptr<HTTPClientService> NewDirectClientService(ClientConfig cfg,
                                                          std::int64_t clientType);

// Whether a redirect to `nextURL` may still carry the credential headers of the chain's first
// request: the first request, every request made since and `nextURL` share one origin (scheme,
// host and port in effect). Once a hop leaves it (another host or port, or https to http), the
// rest of the chain goes without them, also back at the first origin: that hop's URL was chosen
// by the other host.
bool CredentialsFollow(std::span<const Request> via, const std::string& nextURL);

// The default redirect policy: stops with "stopped after 10 redirects" once 10 requests were made.
errors::Error DefaultCheckRedirect(Request& next, std::span<const Request> via);

}  // namespace webClient
