#include "platform/platform.h"

namespace platform {

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (name.empty()) return dir;
  const bool dirEnds = dir.back() == '/' || dir.back() == kPathSeparator;
  const bool nameStarts = name.front() == '/' || name.front() == kPathSeparator;
  if (dirEnds && nameStarts) return dir + name.substr(1);
  if (dirEnds || nameStarts) return dir + name;
  return dir + kPathSeparator + name;
}

}  // namespace platform
