#include "platform/cfile.h"

namespace platform {

std::FILE* OpenCFile(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

}  // namespace platform
