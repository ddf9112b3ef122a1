// Real components for control-request tests: a local database file and a catalogue of their own
// in a temporary directory, a purger over its download directory, and a capturing logger.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cache/cache.h"
#include "localdb/sqlite_database.h"
#include "db/sqlite/sqlite.h"
#include "platform/platform.h"
#include "purging/purging.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "support/fault_env.h"
#include "utils/layout.h"

namespace controltest {

namespace fs = std::filesystem;

// Member order matters: dl is built from tmp, and the purger points at env. Members are destroyed
// in reverse, so this object lets go of its purger before env, and the temporary folder goes last.
// Keep the object where it was built, because a copy's purger would still point at the first one's
// env.
struct Components {
  testsupport::TempDir tmp;
  std::string dl = tmp.File("download");
  std::shared_ptr<testsupport::CaptureLog> log = std::make_shared<testsupport::CaptureLog>();
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::shared_ptr<localdb::SqliteDatabase> db;
  std::shared_ptr<cache::MemoryCatalogue> catalogue;
  testsupport::FaultEnv env;
  std::shared_ptr<purging::PackagePurger> purger;

  // Fills cfg before handing it to the database, catalogue and purger. Passing false skips the
  // catalogue's Init, which makes a purge pass fail. The EXPECT checks record a failure but let
  // construction go on.
  explicit Components(bool initCatalogue = true) {
    fs::create_directories(dl);
    cfg->DownloadPath = dl;
    cfg->OldDownloadsToKeepInDaysInt = 40;
    cfg->MaxAllowedSizeInMBInt = 20000;
    db = std::make_shared<localdb::SqliteDatabase>(log, cfg, tmp.File("gateway_db.db"));
    EXPECT_FALSE(db->Init());
    // The callback holds its own shared_ptr, so the database lives as long as the callback does.
    auto source = [d = db] { return std::shared_ptr<model::GatewayDb>(d); };
    catalogue = std::make_shared<cache::MemoryCatalogue>(log, cfg, source);
    if (initCatalogue) {
      EXPECT_FALSE(catalogue->Init());
    }
    purger = std::make_shared<purging::PackagePurger>(log, cfg, catalogue, nullptr, &env);
  }

  // A package record (and, for stored packages, its file of `bytes`), last accessed `age` ago.
  gateway::PackageDetails AddPackage(const std::string& name, std::string_view status,
                                     std::int64_t bytes = 0,
                                     std::chrono::hours age = std::chrono::hours(0)) {
    gateway::PackageDetails p;
    // Derived from the name, so "old.bin" gives "sum-old.bin". Different names therefore get
    // different checksums, from which the folder is worked out.
    p.Checksum = "sum-" + name;
    p.HashAlgorithm = "SHA256";
    p.Filename = name;
    p.Status = std::string(status);
    p.DownloadPath = dl;
    const std::string dir = utils::PackageDir(dl, "SHA256", p.Checksum);
    fs::create_directories(dir);
    p.FileLocation = platform::JoinPath(dir, name);
    // With zero bytes the folder is still made, but no file is created and FileSizeInBytes is not
    // set.
    if (bytes > 0) {
      // resize_file needs an existing file, so an empty one is made first and then extended to the
      // wanted length.
      std::ofstream(p.FileLocation).close();
      fs::resize_file(p.FileLocation, static_cast<std::uintmax_t>(bytes));
      p.FileSizeInBytes = bytes;
    }
    // Both stamps go back by the same age, so a package looks unused since its download.
    p.DownloadTimeStampUTC = util::Now() - age;
    p.LastAccessedTimeStampUTC = util::Now() - age;
    EXPECT_FALSE(catalogue->AddPackageRecord(p, gateway::Transaction{p.Checksum}));
    return p;
  }

  // Writes straight to the database, bypassing the catalogue, and stamps the statistics with the
  // current time.
  void AddClient(const std::string& endpoint, std::int64_t bytes) {
    gateway::ClientDetails c{endpoint, ""};
    c.SetStatistics(gateway::ClientStatistics{bytes, util::Now()});
    EXPECT_FALSE(db->AddClientStatistics(c));
  }
};

// A local database whose clearing of client statistics fails with a given error.
class ClearingDb final : public model::GatewayDb {
 public:
  // The stored error is copied out on each call, so repeated clearing fails the same way.
  explicit ClearingDb(errors::Error failure) : failure_(std::move(failure)) {}
  errors::Error DeleteAllClientStats() override { return failure_; }
  // Ignores the list and shares the failure above, so both ways of clearing give the same error.
  errors::Error DeleteReportedClientStats(const std::vector<gateway::ClientDetails>&) override {
    return DeleteAllClientStats();
  }
  // This and the other writes report success but keep nothing.
  errors::Error AddAllPackageRecords(gateway::PackageList, const gateway::Transaction&) override {
    return {};
  }
  errors::Error WritePackageChanges(gateway::PackageList, const std::vector<std::string>&,
                                    const gateway::Transaction&) override {
    return {};
  }
  errors::Error AddClientStatistics(const gateway::ClientDetails&) override { return {}; }
  // Returns one fixed client whatever was added, so a caller that reads before clearing has
  // something to work on.
  errors::Result<std::vector<gateway::ClientDetails>> GetAllClientStatistics() override {
    return std::vector<gateway::ClientDetails>{
        {"ep-1", R"({"totalBytesServed":1,"lastRequestedTimeStampUTC":"2024-03-05T14:07:09Z"})"}};
  }
  errors::Result<std::vector<gateway::PackageDetails>> GetAllPackageRecords(
      const gateway::Transaction&) override {
    return std::vector<gateway::PackageDetails>{};
  }
  // Not found for every endpoint, even the "ep-1" that GetAllClientStatistics lists.
  errors::Result<gateway::ClientDetails> GetClientStatistics(const std::string&) override {
    return errors::Fail(sqlite::ErrRecordNotFound());
  }
  errors::Error Init() override { return {}; }
  errors::Error UpdateClientStatistics(const gateway::ClientDetails&) override { return {}; }
  errors::Error ApplyClientStatisticsBatch(const std::vector<model::ClientStatsDelta>&) override {
    return {};
  }

 private:
  errors::Error failure_;
};

}  // namespace controltest
