/*
 * Remembers, per thread slot, when a path was last found: Found stamps it, Seen compares the
 * stamp's age with the window, and a zero or negative window turns both off.
 */
#include "downloadmanager/recent_files.h"

#include "runtime/util/sync.h"

namespace downloadmanager {

bool RecentFiles::Seen(const std::string& path) {
  if (window_ <= Clock::duration::zero()) return false;
  Slot& s = slots_.Mine();
  std::lock_guard lock(s.m);
  auto it = s.found.find(path);
  return it != s.found.end() && Clock::now() - it->second < window_;
}

void RecentFiles::Found(const std::string& path) {
  if (window_ <= Clock::duration::zero()) return;
  const auto now = Clock::now();
  Slot& s = slots_.Mine();
  std::lock_guard lock(s.m);
  // A path already listed only has its time renewed, so a full list is swept for new paths alone.
  if (s.found.size() >= capacity_ && !s.found.contains(path)) {
    // Bounded: drop what has expired, and everything when the window holds that many files.
    std::erase_if(s.found, [&](const auto& e) { return now - e.second >= window_; });
    if (s.found.size() >= capacity_) s.found.clear();
  }
  s.found.insert_or_assign(path, now);
}

}  // namespace downloadmanager
