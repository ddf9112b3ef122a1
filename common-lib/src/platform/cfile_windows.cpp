#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/cfile.h"
#include "platform/path.h"

namespace platform {
namespace {

// Append mode as the system gives it: every write lands at the end of the file in one step, also
// when another handle (a log writer being replaced, say) appends to the same file at the same time.
// The C runtime's own append mode seeks to the end and then writes, so two handles can overwrite
// each other's lines. Shared for reading and writing, as the C runtime shares its files.
std::FILE* OpenForAppend(const std::wstring& path, const char* mode) {
  const bool update = std::strchr(mode, '+') != nullptr;
  const bool binary = std::strchr(mode, 'b') != nullptr;
  // No FILE_WRITE_DATA: without it the system writes at the end only. SYNCHRONIZE lets plain
  // (not overlapped) writes wait for themselves.
  const DWORD access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES |
                       SYNCHRONIZE | READ_CONTROL | (update ? GENERIC_READ : 0);
  HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    errno = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND     ? ENOENT
            : err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION ? EACCES
                                                                           : EIO;
    return nullptr;
  }
  const int fd =
      _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | (binary ? _O_BINARY : _O_TEXT));
  if (fd == -1) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, mode);
  if (f == nullptr) _close(fd);
  return f;
}

}  // namespace

std::FILE* OpenCFile(const std::string& path, const char* mode) {
  const std::wstring name = SystemPath(path);
  if (mode[0] == 'a') return OpenForAppend(name, mode);
  const std::wstring wideMode(mode,
                              mode + std::char_traits<char>::length(mode));  // ASCII letters only
  return _wfopen(name.c_str(), wideMode.c_str());
}

}  // namespace platform
