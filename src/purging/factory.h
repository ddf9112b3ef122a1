#pragma once

#include <memory>

#include "model/purging.h"

namespace purging {

// A new purging component built from the configuration current at the call.
std::shared_ptr<model::Purger> NewPurger();

}  // namespace purging
