#pragma once

#include <memory>

#include "model/cleanup.h"

namespace cleanup {

// A new stale-download cleanup built from the configuration current at the call.
std::shared_ptr<model::StaleCleanup> NewStaleCleanup();

}  // namespace cleanup
