/*
 * Scans a download group's requests in stored order: an empty group matches no URL, and URLs
 * returns copies with any repeats kept.
 */
#include "model/downloadingcache.h"

#include <algorithm>

namespace model {

bool DownloadingCacheEntry::HasURL(const std::string& url) const {
  return std::any_of(requests_.begin(), requests_.end(), [&](const FetchRequest& r) { return r.URL == url; });
}

std::vector<std::string> DownloadingCacheEntry::URLs() const {
  std::vector<std::string> out;
  out.reserve(requests_.size());
  for (const auto& r : requests_) out.push_back(r.URL);
  return out;
}

}  // namespace model
