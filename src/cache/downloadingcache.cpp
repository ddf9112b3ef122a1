#include "cache/downloadingcache.h"

#include <algorithm>

#include "cache/factory.h"
#include "cache/store.h"
#include "textfmt/textfmt.h"

namespace cache {

namespace {

const errors::Error& errAlreadyExists() {
  static const errors::Error e = errors::Error::New("already exists");
  return e;
}

// What the debug line of GetEntry shows of an entry; read under the registry lock. The outcome
// error is left out: it belongs to the attempt lock, which the registry does not take.
struct entryView {
  const model::DownloadingCacheEntry& e;
};
void FormatValue(textfmt::State& st, const entryView& v) {
  textfmt::WriteRecord(st, "Wg", v.e.Members(), "IsSuccess", v.e.Succeeded(), "Urls", v.e.URLs());
}

}  // namespace

downloadingCacheImpl::downloadingCacheImpl(std::shared_ptr<logger::Log> log) : logger_(logger::OrDiscard(std::move(log))) {}

errors::Error downloadingCacheImpl::AddEntry(const std::string& checksum, const std::string& url) {
  std::lock_guard lock(locker_);
  auto it = checksumPackageMap_.find(checksum);
  if (it != checksumPackageMap_.end()) {
    auto& entry = *it->second;
    if (entry.HasURL(url)) {
      logger_->Debug(checksum, "AddEntry: not added, already exists, checksum %s url %s ", checksum, url);
      return errAlreadyExists();
    }
    entry.Join(url);
    logger_->Debug(checksum, "AddEntry: added url in existing list, checksum %s url %s ", checksum, url);
    return {};
  }
  auto entry = std::make_shared<model::DownloadingCacheEntry>();
  auto [ctx, cancel] = contextutil::Context::WithCancel(contextutil::Context::Background());
  entry->Ctx = ctx;
  entry->CancelFunc = cancel;
  entry->Join(url);
  checksumPackageMap_.emplace(checksum, std::move(entry));
  logger_->Debug(checksum, "AddEntry: created new entry with checksum %s url %s ", checksum, url);
  return {};
}

errors::Result<std::shared_ptr<model::DownloadingCacheEntry>> downloadingCacheImpl::GetEntry(const std::string& checksum) {
  std::lock_guard lock(locker_);
  auto it = checksumPackageMap_.find(checksum);
  if (it == checksumPackageMap_.end()) {
    logger_->Debug(checksum, "GetEntry: not found checksum %s", checksum);
    return errors::Fail(ErrNotFound());
  }
  logger_->Debug(checksum, "GetEntry: checksum %s entry %v", checksum, entryView{*it->second});
  return it->second;
}

errors::Error downloadingCacheImpl::RemoveEntry(const std::string& checksum, const std::string& url) {
  std::lock_guard lock(locker_);
  auto it = checksumPackageMap_.find(checksum);
  if (it == checksumPackageMap_.end()) {
    logger_->Debug(checksum, "RemoveEntry: not found checksum %s", checksum);
    return ErrNotFound();
  }
  auto& entry = *it->second;
  if (!entry.HasURL(url)) {
    logger_->Info(checksum, "RemoveEntry: not found checksum %s url %s", checksum, url);
    return ErrNotFound();
  }
  if (entry.URLs().size() == 1) {
    // Leaves the map in the same step as the group empties, so a later request for this checksum
    // starts a fresh group instead of joining a finished one.
    auto keep = it->second;
    checksumPackageMap_.erase(it);
    keep->Leave(url);
    logger_->Debug(checksum, "RemoveEntry: deleted checksum entry %s", checksum);
    return {};
  }
  entry.Leave(url);
  logger_->Debug(checksum, "RemoveEntry: removed url from list checksum %s updated urls %v", checksum, entry.URLs());
  return {};
}

bool downloadingCacheImpl::HasChecksum(const std::string& checksum) {
  std::lock_guard lock(locker_);
  return checksumPackageMap_.contains(checksum);
}

bool downloadingCacheImpl::HasURL(const std::string& checksum, const std::string& url) {
  std::lock_guard lock(locker_);
  auto it = checksumPackageMap_.find(checksum);
  if (it == checksumPackageMap_.end()) return false;
  return it->second->HasURL(url);
}

std::shared_ptr<model::DownloadingCache> GetDownloadingCache(std::shared_ptr<logger::Log> log) {
  // Built once, thread-safely; later calls ignore their logger.
  static const std::shared_ptr<model::DownloadingCache> instance = std::make_shared<downloadingCacheImpl>(std::move(log));
  return instance;
}

}  // namespace cache
