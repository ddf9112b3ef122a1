#include "platform/platform.h"
#include "platform/process.h"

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

const errors::Error& ErrStillRunning() {
  static const errors::Error e = errors::Error::New("the process is still running");
  return e;
}

}  // namespace platform
