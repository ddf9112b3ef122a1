#include <windows.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "platform/path.h"

namespace platform {

// Without MB_ERR_INVALID_CHARS both calls replace what they cannot convert with U+FFFD instead of
// failing, so a path with a stray byte still names something that can be reported.
std::wstring Widen(const std::string& utf8) {
  if (utf8.empty() || utf8.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return {};
  const int len = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, out.data(), n);
  return out;
}

std::string Narrow(const std::wstring& utf16) {
  if (utf16.empty() || utf16.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return {};
  const int len = static_cast<int>(utf16.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

constexpr std::wstring_view kLongPrefix = L"\\\\?\\";          // \\?\C:\dir
constexpr std::wstring_view kLongUNCPrefix = L"\\\\?\\UNC\\";  // \\?\UNC\server\share
constexpr std::wstring_view kDevicePrefix = L"\\\\.\\";        // \\.\pipe\name

// A long form or a device name: the system takes it as it is.
bool Verbatim(std::wstring_view path) {
  return path.starts_with(kLongPrefix) || path.starts_with(kDevicePrefix);
}
// CreateDirectoryW's limit, the lowest of the plain calls: MAX_PATH less room for an 8.3 name.
constexpr std::size_t kPlainLimit = MAX_PATH - 12;

}  // namespace

std::wstring SystemPath(const std::string& utf8) {
  std::wstring path = Widen(utf8);
  if (Verbatim(path)) return path;
  auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  const bool absolute = (path.size() >= 3 && path[1] == L':' && separator(path[2])) ||
                        (path.size() >= 2 && separator(path[0]) && separator(path[1]));
  // A relative name is measured by what it names: the working folder goes in front of it.
  if (absolute && path.size() < kPlainLimit) return path;
  // The long form is taken verbatim, so it must be what the plain form would have meant: the
  // full path, separators as backslashes, "." and ".." resolved.
  const DWORD need = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (need == 0) return path;
  std::wstring full(need, L'\0');
  const DWORD got = GetFullPathNameW(path.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return path;
  full.resize(got);
  if (full.size() < kPlainLimit) return path;
  if (Verbatim(full)) return full;
  if (full.starts_with(L"\\\\")) return std::wstring(kLongUNCPrefix) + full.substr(2);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\')
    return std::wstring(kLongPrefix) + full;
  return path;
}

std::string UserPath(const std::wstring& utf16) {
  if (utf16.starts_with(kLongUNCPrefix))
    return "\\\\" + Narrow(utf16.substr(kLongUNCPrefix.size()));
  if (utf16.starts_with(kLongPrefix)) return Narrow(utf16.substr(kLongPrefix.size()));
  return Narrow(utf16);
}

std::string SystemPathText(const std::string& utf8) {
  const std::wstring path = SystemPath(utf8);
  return path.starts_with(kLongPrefix) ? Narrow(path) : utf8;
}

// The wide forms go straight into the path's native UTF-16 string: no code page is involved and
// nothing throws, unlike the path's own conversions.
std::filesystem::path ToFsPath(const std::string& utf8) {
  return std::filesystem::path(Widen(utf8));
}

std::string FromFsPath(const std::filesystem::path& path) { return Narrow(path.native()); }

std::string StorableFileName(std::string name) {
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
      c = '_';
  }
  for (auto i = name.size(); i > 0 && (name[i - 1] == '.' || name[i - 1] == ' '); --i)
    name[i - 1] = '_';
  // The device names hold with any extension ("nul.txt") and in any case.
  std::string stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  const bool numbered = stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
                        stem[3] >= '0' && stem[3] <= '9';
  if (numbered || std::find(std::begin(kDevices), std::end(kDevices), stem) != std::end(kDevices))
    name.insert(0, 1, '_');
  return name;
}

bool FileNameFits(const std::string&, std::string_view name) {
  // Every volume the system mounts takes names of up to 255 UTF-16 units.
  constexpr std::size_t kLimit = 255;
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return false;
  }
  const std::string whole(name);
  return StorableFileName(whole) == whole && Widen(whole).size() <= kLimit;
}

namespace {

std::wstring FoldCase(std::wstring s) {
  for (wchar_t& c : s) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return s;
}

// `full` is an absolute path without the long form's prefix, separators as backslashes.
bool SystemFolderText(std::wstring full) {
  while (full.size() > 3 && full.back() == L'\\') full.pop_back();
  full = FoldCase(std::move(full));
  // A drive root, with or without its backslash.
  if (full.size() <= 3 && full.size() >= 2 && full[1] == L':') return true;
  // A share root: \\host\share.
  if (full.starts_with(L"\\\\")) {
    const auto host = full.find(L'\\', 2);
    if (host == std::wstring::npos) return true;
    const auto share = full.find(L'\\', host + 1);
    if (share == std::wstring::npos || share + 1 >= full.size()) return true;
    return false;
  }
  if (full.size() < 3 || full[1] != L':') return false;
  const std::wstring rest = full.substr(2);  // "\WINDOWS\..."
  wchar_t win[MAX_PATH + 1] = {};
  const UINT n = GetSystemWindowsDirectoryW(win, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    const std::wstring sys = FoldCase(std::wstring(win, n));
    if (full == sys || full.starts_with(sys + L"\\")) return true;
  }
  if (rest == L"\\WINDOWS" || rest.starts_with(L"\\WINDOWS\\")) return true;
  for (std::wstring_view f :
       {L"\\PROGRAM FILES", L"\\PROGRAM FILES (X86)", L"\\PROGRAMDATA", L"\\USERS"}) {
    if (rest == f) return true;
  }
  return false;
}

std::wstring FullPath(const std::wstring& path) {
  const DWORD need = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (need == 0) return {};
  std::wstring full(need, L'\0');
  const DWORD got = GetFullPathNameW(path.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return {};
  full.resize(got);
  return full;
}

std::wstring WithoutLongPrefix(const std::wstring& p) {
  if (p.starts_with(kLongUNCPrefix)) return L"\\\\" + p.substr(kLongUNCPrefix.size());
  if (p.starts_with(kLongPrefix)) return p.substr(kLongPrefix.size());
  return p;
}

}  // namespace

bool IsRootOrSystemFolder(const std::string& utf8) {
  const std::wstring full = WithoutLongPrefix(FullPath(SystemPath(utf8)));
  if (full.empty()) return false;
  if (SystemFolderText(full)) return true;
  // Where a link or junction leads: the system's final name of an existing folder.
  HANDLE h = CreateFileW(SystemPath(utf8).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::wstring final(32768, L'\0');
  const DWORD got = GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()),
                                              FILE_NAME_NORMALIZED);
  CloseHandle(h);
  if (got == 0 || got >= final.size()) return false;
  final.resize(got);
  return SystemFolderText(WithoutLongPrefix(final));
}

}  // namespace platform
