// The in-flight download registry's interface and its entries.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "contextutil/context.h"
#include "errors/error.h"
#include "runtime/util/sync.h"

namespace model {

// The group of downloads of one checksum in flight, one member per URL. The registry adds and
// removes members (under its own lock); the members' downloads take turns through Attempt, and
// each waits for the whole group before it decides what a failure means.
class DownloadingCacheEntry {
 public:
  contextutil::CancelFunc CancelFunc;
  contextutil::Context Ctx = contextutil::Context::Background();

  // The registry's side, called under the registry's lock.
  bool HasURL(const std::string& url) const;
  void Join(const std::string& url);
  // False when `url` is no member. The last member to leave wakes WaitForGroup.
  bool Leave(const std::string& url);
  const std::vector<std::string>& URLs() const { return urls_; }
  int Members() const { return wg_.Count(); }

  // The downloads' side. Runs `attempt` with no other attempt of the group running, unless an
  // attempt has succeeded already: then nothing runs and the result is false. A failed attempt's
  // error becomes LastError; a successful one makes Succeeded true for good.
  bool Attempt(const std::function<errors::Error()>& attempt);
  bool Succeeded() const { return succeeded_.load(); }
  errors::Error LastError() const;
  // Waits until every member has left.
  void WaitForGroup() { wg_.Wait(); }

 private:
  mutable std::mutex attemptMu_;  // held for the whole of one attempt
  errors::Error err_;             // guarded by attemptMu_
  std::atomic<bool> succeeded_{false};
  util::WaitGroup wg_;            // one count per member
  std::vector<std::string> urls_;
};

// The in-flight download registry.
class DownloadingCache {
 public:
  virtual ~DownloadingCache() = default;
  virtual errors::Error AddEntry(const std::string& checksum, const std::string& url) = 0;
  virtual errors::Result<std::shared_ptr<DownloadingCacheEntry>> GetEntry(const std::string& checksum) = 0;
  virtual errors::Error RemoveEntry(const std::string& checksum, const std::string& url) = 0;
  // Whether `url` is registered for `checksum`, read under the registry lock.
  virtual bool HasURL(const std::string& checksum, const std::string& url) = 0;
  // Whether any download of `checksum` is queued or running in this process.
  virtual bool HasChecksum(const std::string& checksum) = 0;
};

}  // namespace model
