// The interfaces through which the gateway's working parts meet. Each part is obtained from a
// factory of its own package; callers depend on these interfaces only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "contextutil/context.h"
#include "errors/error.h"
#include "gateway/client_details.h"
#include "gateway/package_details.h"
#include "model/servecount_queue.h"
#include "runtime/util/sync.h"
#include "runtime/util/timeutil.h"

namespace downloader {
struct Response;
}
namespace protocol {
struct Request;
struct Response;
}

namespace model {

// Header fields of an endpoint's request: name to list of values.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

inline constexpr std::size_t kServeCountQueueCapacity = 1000;

// A new transaction identifier: a random version-4 UUID in its 36-character form.
std::string NewTransactionID();

// Kinds of failure the interfaces below report, wrapped under their own texts; test with Is.
const errors::Error& ErrPackageNotFound();  // the catalogue holds no record at that location
const errors::Error& ErrNothingApplied();   // a statistics batch failed as a whole

// The in-memory package catalogue.
class CacheDb {
 public:
  virtual ~CacheDb() = default;
  virtual errors::Error AddPackageRecord(gateway::PackageDetails pkg, const gateway::Transaction& txn) = 0;
  virtual errors::Error DeletePackageRecord(const gateway::PackageDetails& pkg, const gateway::Transaction& txn) = 0;
  virtual errors::Result<std::vector<gateway::PackageDetails>> GetAllBlacklistedPackages() = 0;
  virtual errors::Result<std::vector<gateway::PackageDetails>> GetAllHostedPackages() = 0;
  virtual errors::Result<std::vector<gateway::PackageDetails>> GetAllOldPackages(std::int64_t limit, util::Time cutOff) = 0;
  virtual errors::Result<gateway::PackageDetails> GetPackageRecord(const std::string& fileLocation,
                                                                   const gateway::Transaction& txn) = 0;
  virtual errors::Result<std::vector<gateway::PackageDetails>> GetStaleDownloadingPackages(util::Time cutOff) = 0;
  virtual errors::Error Init() = 0;
  virtual errors::Error ReadFromLocalDB() = 0;
  virtual errors::Error UpdatePackageRecord(gateway::PackageDetails pkg, const gateway::Transaction& txn) = 0;
  // Reads the record stored at `fileLocation`, lets `mutate` change it and stores the result, as one
  // write: no other write of the catalogue falls in between, so no concurrent change is lost (serve
  // counts, blacklisting, purging). Returns the stored record. Errors: "Package not found in db,
  // file location : %s" (ErrPackageNotFound) when there is no record; an error of `mutate` unchanged (nothing stored);
  // "Failed to update package: %v. Error %v" when the changed record breaks a rule of the table.
  virtual errors::Result<gateway::PackageDetails> UpdatePackageRecordFunc(
      const std::string& fileLocation, std::function<errors::Error(gateway::PackageDetails&)> mutate,
      const gateway::Transaction& txn) = 0;
  // The periodic sync to the local database; does not return while `ctx` is not cancelled.
  virtual void WriteToLocalDB(const contextutil::Context& ctx) = 0;
  // One sync of the whole catalogue to the local database, now (used once before the process
  // exits so that packages fetched since the last periodic sync are not forgotten).
  virtual errors::Error SyncToLocalDB() { return errors::Error::New("sync to the local database is not supported"); }
};

// Statistics to add to one endpoint's row (see GatewayDb::ApplyClientStatisticsBatch).
struct ClientStatsDelta {
  std::string EndpointId;
  std::int64_t BytesServed = 0;  // added to TotalBytesServed
  util::Time LastRequestedTimeStampUTC = util::kZeroTime;  // the later of this and the stored time is kept

  // Adds a later delta of the same endpoint: bytes add up, the later request time stays.
  void Merge(const ClientStatsDelta& d) {
    BytesServed += d.BytesServed;
    if (d.LastRequestedTimeStampUTC > LastRequestedTimeStampUTC) LastRequestedTimeStampUTC = d.LastRequestedTimeStampUTC;
  }
};

// The local SQLite database.
class GatewayDb {
 public:
  virtual ~GatewayDb() = default;
  virtual errors::Error AddAllPackageRecords(gateway::PackageList pkgs,
                                             const gateway::Transaction& txn) = 0;
  virtual errors::Error AddClientStatistics(const gateway::ClientDetails& c) = 0;
  virtual errors::Error DeleteAllClientStats() = 0;
  virtual errors::Result<std::vector<gateway::ClientDetails>> GetAllClientStatistics() = 0;
  virtual errors::Result<std::vector<gateway::PackageDetails>> GetAllPackageRecords(const gateway::Transaction& txn) = 0;
  // Hands every stored package record to `fn` in turn (the record is only valid during the call),
  // without holding them all at once; by default through GetAllPackageRecords.
  virtual errors::Error ForEachPackageRecord(const std::function<void(const gateway::PackageDetails&)>& fn,
                                             const gateway::Transaction& txn) {
    auto all = GetAllPackageRecords(txn);
    if (!all) return all.error();
    for (const auto& rec : *all) fn(rec);
    return {};
  }
  virtual errors::Result<gateway::ClientDetails> GetClientStatistics(const std::string& endpointId) = 0;
  virtual errors::Error Init() = 0;
  virtual errors::Error UpdateClientStatistics(const gateway::ClientDetails& c) = 0;
  // Applies per-endpoint deltas in one transaction: a missing row is created, bytes are added, the
  // later request time is kept. A row whose statistics text cannot be parsed is left alone and
  // named in the returned error while the other deltas are applied; any other failure applies
  // nothing and is of the kind ErrNothingApplied.
  virtual errors::Error ApplyClientStatisticsBatch(const std::vector<ClientStatsDelta>& deltas) = 0;
  // Removes what a statistics report carried, in one transaction: a row still as it was reported
  // is deleted; a row that grew since (the statistics writer commits while files are served)
  // keeps only the bytes served after the report, and its later request time. So every byte is
  // reported once. Rows that cannot be parsed are left alone.
  virtual errors::Error DeleteReportedClientStats(const std::vector<gateway::ClientDetails>& reported) = 0;
};

// The download manager.
class DownloadManagerDal {
 public:
  virtual ~DownloadManagerDal() = default;
  virtual void BlacklistPackage(const downloader::Response& failed, const std::string& url, const std::string& checksum,
                                const std::string& checksumType, std::int64_t attempts) = 0;
  // Runs until the download has ended.
  virtual void Download(const std::string& url, const std::string& checksum, const std::string& checksumType,
                        const std::string& endpointId, const HeaderMap& headers) = 0;
  // Queues the download on the process's bounded pool of fetches and returns at once. The URL is
  // registered in the in-flight registry before it is queued, so the package reads as being
  // downloaded while it waits and is neither queued nor fetched twice. False when nothing was
  // queued (the URL is already registered for the checksum, or the pool is stopping).
  virtual bool StartDownload(const std::string& url, const std::string& checksum, const std::string& checksumType,
                             const std::string& endpointId, HeaderMap headers) = 0;
  virtual bool IsExistsInCache(const std::string& checksum, const std::string& url) = 0;
  // The file URL and the status text.
  virtual std::pair<std::string, std::string> IsFileExists(const std::string& url, const std::string& checksum,
                                                           const std::string& checksumType,
                                                           const std::string& endpointId) = 0;
  virtual void ResumeDownloads() = 0;
  // Counts serves from the queue; returns when the queue is closed (or `ctx` is cancelled).
  virtual void UpdatePackageServeCount(ServeCountQueue& queue, const contextutil::Context& ctx) = 0;
};

// Purging of old packages and of packages beyond the size cap.
class PurgingDal {
 public:
  virtual ~PurgingDal() = default;
  virtual errors::Error CleanUp() = 0;
  virtual errors::Error DeletePath(const std::string& path) = 0;
  virtual errors::Error DeletePackage(gateway::PackageDetails& pkg) = 0;
  // Whole megabytes; with an error, the size counted before the walk stopped.
  virtual std::pair<std::int64_t, errors::Error> DownloadDirSizeInMB() = 0;
  virtual void ForceCleanUp() = 0;
};

// The stale-download cleanup: a loop that does not return while `ctx` is not cancelled.
class CleanupDal {
 public:
  virtual ~CleanupDal() = default;
  virtual void CleanStaleDownloads(const contextutil::Context& ctx) = 0;
};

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

// A control request handler.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual errors::Result<protocol::Response> Handle(const protocol::Request& req) = 0;
};

// Optional second interface of a control request handler, run after the reply is written.
class PostHandleHook {
 public:
  virtual ~PostHandleHook() = default;
  virtual errors::Error PostRouteHook(const protocol::Request& req, const protocol::Response& resp) = 0;
};

}  // namespace model
