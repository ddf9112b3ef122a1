#include <cstdio>
#include <string>

#include "platform/cfile.h"

namespace platform {

std::FILE* OpenCFile(const std::filesystem::path& path, const char* mode) {
  const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));  // ASCII letters only
  return _wfopen(path.c_str(), wideMode.c_str());
}

}  // namespace platform
