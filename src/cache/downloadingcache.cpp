/*
 * Keeps one map entry per checksum type and value, so that requests for the same content gather on
 * a single entry. AddEntry or Reserve creates the entry, Requests hands out those waiting, and
 * RemoveEntry or Drop ends it. Each of these takes the same lock for its whole body, so lookup and
 * change happen as one step.
 */
#include "cache/downloadingcache.h"

#include "cache/factory.h"

namespace cache {

namespace {

const errors::Error& errAlreadyExists() {
  static const errors::Error e = errors::Error::New("already exists");
  return e;
}

}  // namespace

downloadingCacheImpl::downloadingCacheImpl(std::shared_ptr<logger::Log> log) : logger_(logger::OrDiscard(std::move(log))) {}

// The result is true when this call created the entry and false when the request joined an
// existing one; a URL the entry already holds is an error and leaves it unchanged.
errors::Result<bool> downloadingCacheImpl::AddEntry(const std::string& checksumType, const std::string& checksum,
                                                    model::FetchRequest req) {
  std::lock_guard lock(locker_);
  auto [it, created] = checksumPackageMap_.try_emplace(Content{checksumType, checksum});
  auto& entry = it->second;
  if (!created && entry.HasURL(req.URL)) {
    logger_->Debug(checksum, "AddEntry: not added, already exists, checksum %s url %s ", checksum, req.URL);
    return errors::Fail(errAlreadyExists());
  }
  // Copied first because req is moved into the entry before the log lines use the URL.
  const std::string url = req.URL;
  entry.Join(std::move(req));
  if (created) {
    logger_->Debug(checksum, "AddEntry: created new entry with checksum %s url %s ", checksum, url);
  } else {
    logger_->Debug(checksum, "AddEntry: added url in existing list, checksum %s url %s ", checksum, url);
  }
  return created;
}

// An AddEntry that follows for the same content finds this entry, so it cannot return true.
bool downloadingCacheImpl::Reserve(const std::string& checksumType, const std::string& checksum) {
  std::lock_guard lock(locker_);
  const bool created = checksumPackageMap_.try_emplace(Content{checksumType, checksum}).second;
  if (created) logger_->Debug(checksum, "AddEntry: created new entry with checksum %s and no url", checksum);
  return created;
}

std::vector<model::FetchRequest> downloadingCacheImpl::Requests(const std::string& checksumType, const std::string& checksum) {
  std::lock_guard lock(locker_);
  auto it = checksumPackageMap_.find(Content{checksumType, checksum});
  if (it == checksumPackageMap_.end()) return {};
  return it->second.Requests();
}

// With three requests held, handled = 2 keeps the entry and returns false, while handled = 3
// erases it. An absent entry counts as removed.
bool downloadingCacheImpl::RemoveEntry(const std::string& checksumType, const std::string& checksum, std::size_t handled) {
  std::lock_guard lock(locker_);
  auto it = checksumPackageMap_.find(Content{checksumType, checksum});
  if (it == checksumPackageMap_.end()) return true;
  // A request that joined after the job last looked is still owed an answer: the job goes on.
  if (it->second.Requests().size() > handled) return false;
  checksumPackageMap_.erase(it);
  logger_->Debug(checksum, "RemoveEntry: deleted checksum entry %s", checksum);
  return true;
}

// Unlike RemoveEntry, this erases the entry however many requests it holds.
void downloadingCacheImpl::Drop(const std::string& checksumType, const std::string& checksum) {
  std::lock_guard lock(locker_);
  if (checksumPackageMap_.erase(Content{checksumType, checksum}) > 0) {
    logger_->Debug(checksum, "RemoveEntry: deleted checksum entry %s", checksum);
  }
}

bool downloadingCacheImpl::HasContent(const std::string& checksumType, const std::string& checksum) {
  std::lock_guard lock(locker_);
  return checksumPackageMap_.contains(Content{checksumType, checksum});
}

// Uses find, so asking about unknown content does not create an entry.
bool downloadingCacheImpl::HasURL(const std::string& checksumType, const std::string& checksum, const std::string& url) {
  std::lock_guard lock(locker_);
  auto it = checksumPackageMap_.find(Content{checksumType, checksum});
  return it != checksumPackageMap_.end() && it->second.HasURL(url);
}

std::shared_ptr<model::DownloadingCache> GetDownloadingCache(std::shared_ptr<logger::Log> log) {
  // Built once, thread-safely; later calls ignore their logger.
  static const std::shared_ptr<model::DownloadingCache> instance = std::make_shared<downloadingCacheImpl>(std::move(log));
  return instance;
}

}  // namespace cache
