#include "model/downloadingcache.h"

#include <algorithm>

namespace model {

bool DownloadingCacheEntry::HasURL(const std::string& url) const {
  return std::find(urls_.begin(), urls_.end(), url) != urls_.end();
}

void DownloadingCacheEntry::Join(const std::string& url) {
  wg_.Add(1);
  urls_.push_back(url);
}

bool DownloadingCacheEntry::Leave(const std::string& url) {
  const auto pos = std::find(urls_.begin(), urls_.end(), url);
  if (pos == urls_.end()) return false;
  urls_.erase(pos);
  wg_.Done();
  return true;
}

bool DownloadingCacheEntry::Attempt(const std::function<errors::Error()>& attempt) {
  std::lock_guard lock(attemptMu_);
  if (succeeded_.load()) return false;
  if (errors::Error err = attempt()) {
    err_ = std::move(err);
  } else {
    succeeded_.store(true);
  }
  return true;
}

errors::Error DownloadingCacheEntry::LastError() const {
  std::lock_guard lock(attemptMu_);
  return err_;
}

}  // namespace model
