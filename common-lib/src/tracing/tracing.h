// Request tracing switch of the outgoing HTTP client.
#pragma once

#include <memory>
#include <string>

#include "errors/error.h"

namespace tracing {

// Tracing settings of a client.
struct Config {
  std::string Type;
  std::string HostPlatform;
  bool Enabled = false;
  std::string Address;
  std::string ServiceName;
  std::string ServiceVersion;
};

// True when the environment variable "TRACING_ENABLED", lower-cased, is exactly "true".
bool EnabledByEnvironment();

// Decides whether a client built with `cfg` is traced. Returns true only when the environment
// switch is on, the settings are present and enabled, and the type is "xray". Any other type gives
// false and the error "tracing type %s is not a valid option"; the client then runs untraced.
errors::Result<bool> ShouldTrace(const Config* cfg);

}  // namespace tracing
