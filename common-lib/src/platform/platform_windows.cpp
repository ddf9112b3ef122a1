/*
 * Gets error texts, the program's path, the host name and free disk space from the wide Windows
 * calls, converting text to UTF-8 with Narrow.
 */
#include <windows.h>

#include <string>

#include "platform/os_error.h"
#include "platform/path.h"
#include "platform/platform.h"

namespace platform {

std::string SystemErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buf`, hence the
  // odd cast and the LocalFree below. An unknown code gives n = 0 and ends as "system error
  // <code>".
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  return text.empty() ? "system error " + std::to_string(code) : Narrow(text);
}

std::string ExecutablePath() {
  // The name may exceed MAX_PATH (long path names): grow until it fits.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A name that does not fit is cut and n equals the buffer size, so only a smaller n is
    // complete. The size doubles from 260 to 520 and so on up to 33280, the last try.
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(buf);
    }
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

errors::Result<std::string> HostName() {
  // The DNS host name of this machine (not the NetBIOS name, which is cut to 15 characters).
  DWORD size = 0;
  // This call is meant to fail: it only reports the size, terminating null included. The second
  // call sets `size` to the length without the null, which the resize then drops.
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return errors::Fail(OSError(LastOSErrorCode()));
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) {
    return errors::Fail(OSError(LastOSErrorCode()));
  }
  name.resize(size);
  return Narrow(name);
}

errors::Result<std::uint64_t> FreeDiskSpace(const std::string& path) {
  ULARGE_INTEGER freeToCaller{};
  // This output counts what the calling user may still use, so a disk quota can make it less than
  // the volume's free space.
  if (!GetDiskFreeSpaceExW(SystemPath(path).c_str(), &freeToCaller, nullptr, nullptr)) {
    return errors::Fail(OSError(LastOSErrorCode()));
  }
  return static_cast<std::uint64_t>(freeToCaller.QuadPart);
}

}  // namespace platform
