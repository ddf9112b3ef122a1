#include <windows.h>

#include "platform/durable.h"
#include "platform/os_error.h"
#include "platform/path.h"

namespace platform {

errors::Error FlushFile(const std::string& path) {
  // FlushFileBuffers needs a handle with write access; readers and a later rename are not shut out.
  HANDLE h =
      CreateFileW(SystemPath(path).c_str(), GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return PathError("open", path, LastOSErrorCode());
  errors::Error err;
  if (!FlushFileBuffers(h)) err = PathError("flush", path, LastOSErrorCode());
  CloseHandle(h);
  return err;
}

errors::Error FlushFolder(const std::string&) { return {}; }

}  // namespace platform
