// The portable part of file.h: the names of a path below a folder, the kind of a refused link.
#include "platform/file.h"

#include "platform/platform.h"
#include "runtime/util/ascii.h"

namespace platform {

const errors::Error& ErrLinkRefused() {
  static const errors::Error err =
      errors::Error::New("a symbolic link or reparse point is not followed");
  return err;
}

std::vector<std::string> NamesBelow(const std::string& root, const std::string& path) {
  const auto isSep = [](char c) { return c == '/' || c == kPathSeparator; };
  std::string base = root;
  while (base.size() > 1 && isSep(base.back())) base.pop_back();
  if (base.empty() || path.size() <= base.size()) return {};
  const std::string head = path.substr(0, base.size());
  const bool same = kPathsIgnoreCase ? util::ToLower(head) == util::ToLower(base) : head == base;
  // "/" as the root already ends with its separator.
  const std::size_t from = isSep(base.back()) ? base.size() : base.size() + 1;
  if (!same || (!isSep(base.back()) && !isSep(path[base.size()]))) return {};
  std::vector<std::string> names;
  std::string name;
  for (std::size_t i = from; i <= path.size(); ++i) {
    if (i == path.size() || isSep(path[i])) {
      if (name.empty() && i == path.size() && !names.empty()) break;  // a trailing separator
      if (name.empty() || name == "." || name == "..") return {};
      names.push_back(std::move(name));
      name.clear();
    } else {
      name += path[i];
    }
  }
  return names;
}

}  // namespace platform
