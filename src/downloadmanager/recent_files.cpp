#include "downloadmanager/recent_files.h"

namespace downloadmanager {

bool RecentFiles::Seen(const std::string& path) {
  if (window_ <= Clock::duration::zero()) return false;
  std::lock_guard lock(m_);
  auto it = found_.find(path);
  return it != found_.end() && Clock::now() - it->second < window_;
}

void RecentFiles::Found(const std::string& path) {
  if (window_ <= Clock::duration::zero()) return;
  const auto now = Clock::now();
  std::lock_guard lock(m_);
  if (found_.size() >= capacity_ && !found_.contains(path)) {
    // Bounded: drop what has expired, and everything when the window holds that many files.
    std::erase_if(found_, [&](const auto& e) { return now - e.second >= window_; });
    if (found_.size() >= capacity_) found_.clear();
  }
  found_.insert_or_assign(path, now);
}

}  // namespace downloadmanager
