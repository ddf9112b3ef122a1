// The in-memory package catalogue: every PackageDetails record by file location, loaded from the
// local database at start; what changes is written back to it periodically.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "cache/store.h"
#include "config/config.h"
#include "model/catalogue.h"
#include "model/gatewaydb.h"
#include "runtime/logger/logger.h"

namespace cache {

// Where the catalogue finds the local database.
using GatewayDbSource = std::function<std::shared_ptr<model::GatewayDb>()>;

// Shortest pause between two syncs to the local database. A configured period of zero or less
// (the configuration sets no lower bound) would otherwise rewrite the database in a tight loop and
// keep a core busy; one second keeps such a setting harmless.
inline constexpr std::chrono::seconds kMinSyncPeriod{1};

// The pause the sync loop takes for a configured period.
std::chrono::seconds SyncPeriod(std::chrono::seconds configured);

class MemoryCatalogue final : public model::Catalogue {
 public:
  MemoryCatalogue(std::shared_ptr<logger::Log> log, config::ConfigPtr cfg, GatewayDbSource localDb);

  errors::Error AddPackageRecord(gateway::PackageDetails pkg,
                                 const gateway::Transaction& txn) override;
  errors::Error DeletePackageRecord(const gateway::PackageDetails& pkg,
                                    const gateway::Transaction& txn) override;
  errors::Result<std::vector<gateway::PackageDetails>> GetAllBlacklistedPackages() override;
  errors::Result<std::vector<gateway::PackageDetails>> GetAllHostedPackages() override;
  errors::Result<std::vector<gateway::PackageDetails>> GetAllOldPackages(
      std::int64_t limit, util::Time cutOff) override;
  errors::Result<std::vector<gateway::PackageDetails>> GetAllDeletedPackages() override;
  errors::Result<gateway::PackageDetails> GetPackageRecord(
      const std::string& fileLocation, const gateway::Transaction& txn) override;
  bool ViewPackageRecord(const std::string& fileLocation, const gateway::Transaction& txn,
                         const std::function<void(const model::PackageView&)>& fn) override;
  errors::Result<std::vector<gateway::PackageDetails>> GetStaleDownloadingPackages(
      util::Time cutOff) override;
  errors::Result<std::vector<gateway::PackageDetails>> GetPackageRecordsUnder(
      const std::string& prefix) override;
  // Walks the records in place (nothing decoded) and rewrites only those with a future time.
  errors::Result<std::size_t> SettleFutureTimes(util::Time now) override;
  errors::Error Init() override;
  errors::Error ReadFromLocalDB() override;
  errors::Error UpdatePackageRecord(gateway::PackageDetails pkg,
                                    const gateway::Transaction& txn) override;
  errors::Result<gateway::PackageDetails> UpdatePackageRecordFunc(
      const std::string& fileLocation,
      std::function<errors::Error(gateway::PackageDetails&)> mutate,
      const gateway::Transaction& txn) override;
  void WriteToLocalDB(const contextutil::Context& ctx) override;
  errors::Error FinalSyncToLocalDB() override;

  // One pass of the sync: the records written since the last successful pass go to the local
  // database in one transaction; with none, the database is not touched. A database file made
  // anew since (a damaged one set aside, one gone while running) is given every record instead.
  // What fails to reach it is kept for the next pass. Faults are caught and logged. One pass at a
  // time; after the final sync a pass writes nothing.
  errors::Error writeToLocalDB();

 private:
  Table* store() const { return dbHandle_.load(std::memory_order_acquire); }
  errors::Result<Snapshot> snapshot() const;
  errors::Error syncPass();  // under syncMu_
  // The current snapshot for a lookup, or why the catalogue cannot be read.
  errors::Result<Snapshot> readable();
  errors::Result<std::vector<gateway::PackageDetails>> collect(
      const std::function<bool(const detail::Record&)>& keep) const;
  errors::Error put(gateway::PackageDetails pkg, std::string_view failure);

  std::shared_ptr<logger::Log> logger_;
  config::ConfigPtr cfg_;
  GatewayDbSource localDb_;
  std::mutex initMu_;
  std::unique_ptr<Table> table_;  // owned; built by the first successful Init
  std::atomic<Table*> dbHandle_{nullptr};
  // End of the last periodic sync (or start of the first loop); the next sync is due one period
  // after it, whichever loop is running then.
  std::atomic<std::chrono::steady_clock::time_point> lastSync_{};
  // Held for a whole pass: a pass that took changes writes them before another pass takes more, so
  // an older record can never be written over a newer one.
  std::mutex syncMu_;
  bool finalSynced_ = false;  // under syncMu_
  // The database file (its FileGeneration) that holds every record up to the last pass's changes:
  // the one loaded from, then each one written whole. Any other file is given the whole catalogue.
  std::uint64_t writtenGeneration_ = 0;  // under syncMu_
};

}  // namespace cache
