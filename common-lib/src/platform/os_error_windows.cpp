/*
 * Sorts Windows error codes into the shared kinds; a code outside the table becomes a new error
 * with the system's message.
 */
#include <windows.h>

#include "platform/os_error.h"
#include "platform/platform.h"

namespace platform {

// Read it right after the failed call, since a later Windows call may overwrite the value.
long LastOSErrorCode() { return static_cast<long>(GetLastError()); }

errors::Error OSError(long code) {
  switch (static_cast<DWORD>(code)) {
    case ERROR_SUCCESS:
      return {};
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    // An unreachable network path or an unknown share name counts as a missing file.
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ErrNotExist();
    case ERROR_ACCESS_DENIED:
      return ErrPermission();
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_DIR_NOT_EMPTY:
      return ErrExist();
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ErrNoSpace();
    case ERROR_IO_DEVICE:
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
      return ErrIO();
    case ERROR_WRITE_PROTECT:
      return ErrReadOnly();
    default:
      return errors::Error::New(SystemErrorText(static_cast<unsigned long>(code)));
  }
}

}  // namespace platform
