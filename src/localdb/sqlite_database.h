// The local SQLite database: the persistent copy of the package catalogue ("package_details") and
// one statistics row per endpoint ("client_details"). Every operation is one unit (open, work,
// close) run under the component's own lock.
//
// The file is the gateway's to keep usable. Its folder is made when it is missing. A file SQLite
// finds damaged or no database at all is moved aside (kept beside it as
// "<name>.corrupt-<UTC time>" for the admin) and a new one is made, at Init or in any later unit,
// which then runs once more on the new file. A file gone while the gateway runs is made anew at the
// next unit. Each such replacement counts in FileGeneration and is logged and reported once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include "config/config.h"
#include "db/sqlite/sqlite.h"
#include "model/gatewaydb.h"
#include "runtime/logger/logger.h"

namespace localdb {

// The database path, relative to the working directory.
inline constexpr std::string_view kDBName = "../db/gateway_db.db";

// Row mappings of the two tables (column order, declared types and table-level primary key are
// the file format).
const sqlite::Mapping<gateway::PackageDetails>& PackageDetailsTable();
const sqlite::Mapping<gateway::ClientDetails>& ClientDetailsTable();

// Rows written before DownloadPath existed hold locations relative to the download directory:
// they get `downloadDir` as their DownloadPath and the joined path as their FileLocation.
std::vector<gateway::PackageDetails> NormalizePackageLocations(
    const std::string& downloadDir, const std::vector<gateway::PackageDetails>& pkgs);

// The suffix of a damaged database file's name once it is moved aside, before its time stamp.
inline constexpr std::string_view kSetAsideInfix = ".corrupt-";

// The name a damaged file at `dbPath` is given at `when`: "<dbPath>.corrupt-20270103T193000Z".
std::string SetAsideName(const std::string& dbPath, util::Time when);

class SqliteDatabase final : public model::GatewayDb {
 public:
  // Receives the text of each report for the agent; called outside the component's lock.
  using Reporter = std::function<void(const std::string& text)>;

  // `dbPath` is the file SQLite opens; the process uses kDBName.
  SqliteDatabase(std::shared_ptr<logger::Log> log, config::ConfigPtr cfg,
                 std::string dbPath = std::string(kDBName), sqlite::Config connection = {});

  // Where the replacements of the file are reported; set before the first operation.
  void SetReporter(Reporter report) { report_ = std::move(report); }

  errors::Error AddAllPackageRecords(gateway::PackageList pkgs,
                                     const gateway::Transaction& txn) override;
  errors::Error WritePackageChanges(gateway::PackageList changed,
                                    const std::vector<std::string>& removed,
                                    const gateway::Transaction& txn) override;
  errors::Error AddClientStatistics(const gateway::ClientDetails& c) override;
  errors::Error DeleteAllClientStats() override;
  errors::Result<std::vector<gateway::ClientDetails>> GetAllClientStatistics() override;
  errors::Result<std::vector<gateway::PackageDetails>> GetAllPackageRecords(
      const gateway::Transaction& txn) override;
  errors::Error ForEachPackageRecord(const std::function<void(const gateway::PackageDetails&)>& fn,
                                     const gateway::Transaction& txn) override;
  errors::Result<gateway::ClientDetails> GetClientStatistics(
      const std::string& endpointId) override;
  errors::Error Init() override;
  errors::Error UpdateClientStatistics(const gateway::ClientDetails& c) override;
  errors::Error ApplyClientStatisticsBatch(
      const std::vector<model::ClientStatsDelta>& deltas) override;
  errors::Error DeleteReportedClientStats(
      const std::vector<gateway::ClientDetails>& reported) override;
  errors::Error EnsureFile() override;
  std::uint64_t FileGeneration() const override { return generation_.load(); }

  // The steps of Init, each as a unit of its own (for callers that need only one of them).
  errors::Error createPackageTable();
  errors::Error createClientStatsticsTable();
  errors::Error dropTable();

 private:
  // Runs `work` between opening and closing the database, under the component lock.
  // Opens the database, runs `work`, closes it. `openFailed` (when given) tells an open failure
  // from a failure of the work.
  errors::Error unit(const std::function<errors::Error()>& work, bool* openFailed = nullptr);
  void close();
  // Opens the connection; the first open of this object makes the file (and the journal files an
  // earlier run left) the gateway's account's alone. A missing folder is made; a file that has gone
  // since an earlier open is made anew with its tables (and counted as a new file).
  errors::Error open();
  // Whether the file lies on disk (not in memory or behind a URI).
  bool onDisk() const;
  // Moves a damaged file (and its journal files) aside and opens a new one with empty tables.
  errors::Error replaceDamaged(const errors::Error& cause);
  // The tables a new file needs before any unit's work.
  errors::Error createTables();
  // Logs a replacement of the file at error level and keeps its report for the agent; the reports
  // go out once the component's lock is released (sendReports).
  void noteReplacement(const std::string& text);
  void sendReports();
  errors::Error initSteps();
  // Whether the package table already has the shape and rows a rebuild would give it: the
  // columns of the mapping in order with its primary key, no row without a checksum and no row
  // whose location is still relative to the download directory. The rows are read only until an
  // Init has found them current once.
  errors::Result<bool> packageTableUpToDate();
  // Records in the file that every row is current, so the next Init need not read them all.
  errors::Error markRowsCurrent();
  // The file's own version number (SQLite's user_version).
  errors::Result<std::int64_t> fileVersion();
  errors::Result<std::vector<gateway::PackageDetails>> getAllPackageRecords();
  errors::Error forEachPackageRow(const std::function<void(const gateway::PackageDetails&)>& fn);
  errors::Error replacePackageRows(gateway::PackageList pkgs);

  std::shared_ptr<logger::Log> logger_;
  std::shared_ptr<sqlite::Service> dbHandle_;
  config::ConfigPtr cfg_;
  std::string dbPath_;
  std::mutex unitMu_;
  bool filePrivate_ = false;  // under unitMu_
  bool opened_ = false;       // under unitMu_: the file was there at an earlier open
  std::atomic<std::uint64_t> generation_{0};
  Reporter report_;
  std::mutex reportsMu_;
  std::vector<std::string> reports_;  // under reportsMu_
};

}  // namespace localdb
