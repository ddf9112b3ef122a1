/*
 * Decides from an environment variable and a client's settings whether its requests are traced.
 */
#include "runtime/util/ascii.h"
#include "tracing/tracing.h"

#include <cctype>
#include <cstdlib>

#include "textfmt/textfmt.h"

namespace tracing {

bool EnabledByEnvironment() {
  const char* v = std::getenv("TRACING_ENABLED");
  if (!v) return false;
  return util::EqualFold(v, "true");
}

errors::Result<bool> ShouldTrace(const Config* cfg) {
  // Tested before the type, so an unknown type is no error while tracing is off.
  if (!EnabledByEnvironment() || cfg == nullptr || !cfg->Enabled) return false;
  if (cfg->Type == "xray") return true;
  return errors::Fail(textfmt::Errorf("tracing type %s is not a valid option", cfg->Type));
}

}  // namespace tracing
