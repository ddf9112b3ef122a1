#include "platform/path.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

// The system takes paths as bytes: UTF-8 goes through unchanged.
std::filesystem::path ToFsPath(const std::string& utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string FromFsPath(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// No length short of the system's own limits needs another form here.
std::string SystemPathText(const std::string& utf8) { return utf8; }

// Only '/' and NUL are out of bounds, and the name given is already the text after the last '/'.
std::string StorableFileName(std::string name) { return name; }

namespace {

// The longest name the volume of `dir` takes, in bytes. A folder not made yet is on its nearest
// existing parent's volume.
std::size_t NameLimit(const std::string& dir) {
  constexpr std::size_t kDefault = 255;
  std::filesystem::path p = ToFsPath(dir.empty() ? std::string(".") : dir);
  for (int up = 0; up < 64 && !p.empty(); ++up, p = p.parent_path()) {
    errno = 0;
    const long n = ::pathconf(p.c_str(), _PC_NAME_MAX);
    if (n > 0) return static_cast<std::size_t>(n);
    if (errno == 0) return kDefault;  // no limit of its own: the common one still holds elsewhere
    if (errno != ENOENT && errno != ENOTDIR) break;
    if (p == p.parent_path()) break;
  }
  return kDefault;
}

}  // namespace

bool FileNameFits(const std::string& dir, std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return false;
  }
  return name.size() <= NameLimit(dir);
}

namespace {

bool SystemFolderText(const std::filesystem::path& p) {
  std::string t = p.lexically_normal().string();
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  if (t == "/") return true;
  static constexpr std::string_view kFolders[] = {
      "/bin",  "/boot", "/dev", "/etc",  "/home", "/lib", "/lib32", "/lib64", "/libx32", "/opt",
      "/proc", "/root", "/run", "/sbin", "/srv",  "/sys", "/tmp",   "/usr",   "/var"};
  for (std::string_view f : kFolders) {
    if (t == f) return true;
  }
  for (std::string_view f :
       {std::string_view("/dev/"), std::string_view("/proc/"), std::string_view("/sys/")}) {
    if (t.starts_with(f)) return true;
  }
  return false;
}

}  // namespace

bool IsRootOrSystemFolder(const std::string& utf8) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(ToFsPath(utf8), ec);
  if (ec) return false;
  if (SystemFolderText(abs)) return true;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(abs, ec);
  return !ec && SystemFolderText(resolved);
}

}  // namespace platform
