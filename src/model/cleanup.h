// The stale-download cleanup's interface.
#pragma once

#include "contextutil/context.h"

namespace model {

// The stale-download cleanup: a loop that does not return while `ctx` is not cancelled.
class StaleCleanup {
 public:
  virtual ~StaleCleanup() = default;
  virtual void CleanStaleDownloads(const contextutil::Context& ctx) = 0;
};

}  // namespace model
