// Environment variables beyond SetEnv (process.h): removing one.
#pragma once

#include <string>

#include "errors/error.h"

namespace platform {

// Removes an environment variable of this process (and of children started afterwards); removing
// one that is not set succeeds.
errors::Error UnsetEnv(const std::string& name);

}  // namespace platform
