// The libcurl transport behind the client services: one exchange per call, every exchange of a
// transport driven by one thread of its own, connections kept between exchanges. Internal to
// webClient.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "webClient/webclient.h"

namespace webClient::detail {

enum class ProxyMode { kSystem, kFixed, kEnvironment, kNone };

struct TransportSettings {
  bool sessionCache = false;  // share TLS sessions between the client's connections
  bool verifyPeer = true;
  ProxyMode proxyMode = ProxyMode::kEnvironment;
  std::string fixedProxy;          // proxy URL for kFixed
  std::string proxyAuthorization;  // value of Proxy-Authorization sent to a fixed proxy
  long dialTimeoutMs = 0;
  long tlsHandshakeTimeoutMs = 0;
  long expectContinueMs = 0;
  long keepAliveSec = 15;   // below 0: keep-alive probes off
  std::size_t maxIdle = 0;  // 0: no limit
  std::size_t maxIdlePerHost = 2;
  std::chrono::seconds idleTimeout{0};  // 0: idle connections kept until the pool is full
  // Judges the address of every connection opened to an upstream; empty: any. Through a proxy it
  // judges every address the upstream's name resolves to, before the proxy is asked, and the
  // proxy's own address (the site's choice, not a requester's) is not judged.
  AddressPolicy addressPolicy;
  std::vector<std::string> allowedHosts;  // the upstream hosts that may be asked at all; empty: any
  long stallTimeoutSec = 0;               // no byte for this long fails the exchange; 0: no limit
  std::shared_ptr<BandwidthCap> receiveCap;  // bodies are let through at its rate; none when null
};

// The outcome of one exchange.
struct Hop {
  Response head;
  bool redirect = false;  // a redirect to follow; its body was dropped
  std::string location;   // absolute target of the redirect
};

class Transport {
 public:
  explicit Transport(TransportSettings s);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends `req` once; the caller waits through fiber::Await (a job on a fiber pool gives its
  // thread back meanwhile). With `follow`, a redirect status with a Location is reported as a Hop
  // with `redirect` set; otherwise the head goes to req.OnResponse and the body to the writer it
  // gives. A failure of the handler or the writer is put in `sinkErr` (and the exchange fails with
  // it); transport failures come back as errors whose text describes the failure (no URL prefix); a
  // connection the address policy refused fails with the policy's error.
  // timeoutMs 0: no limit.
  errors::Result<Hop> RoundTrip(const Request& req, bool follow, long timeoutMs,
                                errors::Error& sinkErr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace webClient::detail
