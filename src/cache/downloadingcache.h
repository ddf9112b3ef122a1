// The in-flight download registry: one entry per content (checksum type and value) whose fetch is
// queued or running, holding the requests that wait for it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "model/downloadingcache.h"
#include "runtime/logger/logger.h"

namespace cache {

class downloadingCacheImpl final : public model::DownloadingCache {
 public:
  explicit downloadingCacheImpl(std::shared_ptr<logger::Log> log);

  errors::Result<bool> AddEntry(const std::string& checksumType, const std::string& checksum, model::FetchRequest req) override;
  bool Reserve(const std::string& checksumType, const std::string& checksum) override;
  std::vector<model::FetchRequest> Requests(const std::string& checksumType, const std::string& checksum) override;
  bool RemoveEntry(const std::string& checksumType, const std::string& checksum, std::size_t handled) override;
  void Drop(const std::string& checksumType, const std::string& checksum) override;
  bool HasURL(const std::string& checksumType, const std::string& checksum, const std::string& url) override;
  bool HasContent(const std::string& checksumType, const std::string& checksum) override;

 private:
  using Content = std::pair<std::string, std::string>;  // checksum type, checksum value (compared exactly)
  // An entry is here exactly while the fetch of its content is owned by a job.
  std::map<Content, model::DownloadingCacheEntry> checksumPackageMap_;
  // Guards the map and every entry's requests.
  std::mutex locker_;
  std::shared_ptr<logger::Log> logger_;
};

}  // namespace cache
