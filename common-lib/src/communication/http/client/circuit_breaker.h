// Per-host circuit-breaker hook that every outgoing exchange passes through. The registry starts
// empty and the gateway registers no host, so its exchanges run directly.
#pragma once

#include <functional>
#include <string>

#include "errors/error.h"

namespace client {

struct BreakerState {
  bool enabled = false;
  // Says whether a response status counts as a failure; when absent, 500 and above do.
  std::function<bool(int statusCode)> validCBError;
};

// Registers (or replaces) the breaker settings of a host ("host" or "host:port" as written in URLs).
void RegisterCircuitBreaker(const std::string& host, BreakerState info);
// Forgets every registered host.
void ResetCircuitBreakers();

// Runs `exchange` for `host`. Unregistered or disabled hosts run it directly. Registered hosts run
// it inside that host's breaker: a transport error or a status that fails the host's test counts
// against the host, and while the breaker is open the exchange is not run and the error
// "circuit breaker is open for host <host>" is returned. A failing status is still passed back as
// the exchange's own result.
errors::Error Execute(const std::string& host, const std::function<errors::Result<int>()>& exchange);

}  // namespace client
