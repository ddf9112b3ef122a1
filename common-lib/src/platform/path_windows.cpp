#include <windows.h>

#include <limits>

#include "platform/path.h"

namespace platform {

// Without MB_ERR_INVALID_CHARS both calls replace what they cannot convert with U+FFFD instead of
// failing, so a path with a stray byte still names something that can be reported.
std::wstring Widen(const std::string& utf8) {
  if (utf8.empty() || utf8.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  const int len = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, out.data(), n);
  return out;
}

std::string Narrow(const std::wstring& utf16) {
  if (utf16.empty() || utf16.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  const int len = static_cast<int>(utf16.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

// The wide forms go straight into the path's native UTF-16 string: no code page is involved and
// nothing throws, unlike the path's own conversions.
std::filesystem::path ToFsPath(const std::string& utf8) { return std::filesystem::path(Widen(utf8)); }

std::string FromFsPath(const std::filesystem::path& path) { return Narrow(path.native()); }

}  // namespace platform
