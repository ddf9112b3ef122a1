// The in-flight download registry: every request currently fetching a package (by checksum value)
// joins one shared entry, so only one attempt per checksum runs at a time and all participants
// learn the common outcome.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "model/downloadingcache.h"
#include "runtime/logger/logger.h"

namespace cache {

class downloadingCacheImpl final : public model::DownloadingCache {
 public:
  explicit downloadingCacheImpl(std::shared_ptr<logger::Log> log);

  errors::Error AddEntry(const std::string& checksum, const std::string& url) override;
  errors::Result<std::shared_ptr<model::DownloadingCacheEntry>> GetEntry(const std::string& checksum) override;
  errors::Error RemoveEntry(const std::string& checksum, const std::string& url) override;
  bool HasURL(const std::string& checksum, const std::string& url) override;
  bool HasChecksum(const std::string& checksum) override;

 private:
  // Checksum value (compared exactly) to its entry. An entry is here exactly while it has URLs.
  std::map<std::string, std::shared_ptr<model::DownloadingCacheEntry>> checksumPackageMap_;
  // Guards the map and every entry's members.
  std::mutex locker_;
  std::shared_ptr<logger::Log> logger_;
};

}  // namespace cache
