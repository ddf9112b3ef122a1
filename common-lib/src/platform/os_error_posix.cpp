#include <cerrno>

#include "platform/os_error.h"

namespace platform {

long LastOSErrorCode() { return errno; }

// The system's codes are errno values: the portable category's table and messages.
errors::Error OSError(long code) {
  return OSError(std::error_code(static_cast<int>(code), std::generic_category()));
}

}  // namespace platform
