// The catalogue's factory: the instance is process-wide, built on the first call (concurrent first
// calls build one instance).
#pragma once

#include <memory>

#include "model/catalogue.h"
#include "runtime/logger/logger.h"

namespace cache {

// The in-memory catalogue, holding the logger and configuration record current at its first call.
std::shared_ptr<model::Catalogue> GetCatalogue();

}  // namespace cache
