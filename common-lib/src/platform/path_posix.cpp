#include "platform/path.h"

namespace platform {

// The system takes paths as bytes: UTF-8 goes through unchanged.
std::filesystem::path ToFsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string FromFsPath(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// No length short of the system's own limits needs another form here.
std::string SystemPathText(const std::string& utf8) { return utf8; }

// Only '/' and NUL are out of bounds, and the name given is already the text after the last '/'.
std::string StorableFileName(std::string name) { return name; }

}  // namespace platform
