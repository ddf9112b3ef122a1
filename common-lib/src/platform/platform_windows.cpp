#include <windows.h>

#include <string>

#include "platform/path.h"
#include "platform/platform.h"

namespace platform {
namespace {

std::string SystemErrorText(DWORD code) { return "system error " + std::to_string(code); }

}  // namespace

std::string ExecutablePath() {
  // The name may exceed MAX_PATH (long path names): grow until it fits.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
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
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return errors::Fail(SystemErrorText(GetLastError()));
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) {
    return errors::Fail(SystemErrorText(GetLastError()));
  }
  name.resize(size);
  return Narrow(name);
}

errors::Result<std::uint64_t> FreeDiskSpace(const std::string& path) {
  ULARGE_INTEGER freeToCaller{};
  if (!GetDiskFreeSpaceExW(Widen(path).c_str(), &freeToCaller, nullptr, nullptr)) {
    return errors::Fail(SystemErrorText(GetLastError()));
  }
  return static_cast<std::uint64_t>(freeToCaller.QuadPart);
}

}  // namespace platform
