#include <windows.h>

#include <algorithm>
#include <limits>
#include <string_view>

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

std::string StorableFileName(std::string name) {
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos) c = '_';
  }
  for (auto i = name.size(); i > 0 && (name[i - 1] == '.' || name[i - 1] == ' '); --i) name[i - 1] = '_';
  // The device names hold with any extension ("nul.txt") and in any case.
  std::string stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  const bool numbered = stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
                        stem[3] <= '9';
  if (numbered || std::find(std::begin(kDevices), std::end(kDevices), stem) != std::end(kDevices)) name.insert(0, 1, '_');
  return name;
}

}  // namespace platform
