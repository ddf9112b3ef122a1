/*
 * Joins paths with one separator at the seam, and holds the still-running error that the process
 * waits return.
 */
#include "platform/platform.h"
#include "platform/process.h"

namespace platform {

void AppendPath(std::string& path, std::string_view name) {
  if (name.empty()) return;
  // No separator goes in front here, or a relative name would become absolute.
  if (path.empty()) {
    path.append(name);
    return;
  }
  const bool dirEnds = path.back() == '/' || path.back() == kPathSeparator;
  const bool nameStarts = name.front() == '/' || name.front() == kPathSeparator;
  // "a/" and "/b" drop one slash to give "a/b"; "a" and "/b" already meet with one.
  if (dirEnds && nameStarts) name.remove_prefix(1);
  if (!dirEnds && !nameStarts) path += kPathSeparator;
  path.append(name);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  AppendPath(out, name);
  return out;
}

const errors::Error& ErrStillRunning() {
  static const errors::Error e = errors::Error::New("the process is still running");
  return e;
}

}  // namespace platform
