#include "platform/platform.h"

namespace platform {

// No system-wide proxy setting to read here: the environment is the system's configuration.
errors::Result<std::string> SystemProxyForURL(const std::string& url) {
  return EnvironmentProxyForURL(url);
}

}  // namespace platform
