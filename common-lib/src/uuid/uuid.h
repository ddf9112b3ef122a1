#pragma once

#include <string>

#include "errors/error.h"

namespace uuid {

// A random version-4 UUID in its 36-character lower-case form. A failing random source is not
// something a caller can mend, so it aborts with a fault instead of returning.
errors::Result<std::string> NewRandomUUID();

}  // namespace uuid
