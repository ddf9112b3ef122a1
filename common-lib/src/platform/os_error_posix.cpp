#include <cerrno>
#include <cstring>

#include "platform/os_error.h"

namespace platform {

long LastOSErrorCode() { return errno; }

errors::Error OSError(long code) {
  switch (code) {
    case 0:
      return {};
    case ENOENT:
      return ErrNotExist();
    case EACCES:
    case EPERM:
      return ErrPermission();
    case EEXIST:
    case ENOTEMPTY:
      return ErrExist();
    case ENOSPC:
    case EDQUOT:
      return ErrNoSpace();
    default:
      return errors::Error::New(std::strerror(static_cast<int>(code)));
  }
}

}  // namespace platform
