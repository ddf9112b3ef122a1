// The in-memory package catalogue's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "contextutil/context.h"
#include "errors/error.h"
#include "gateway/package_details.h"
#include "model/model.h"
#include "runtime/util/timeutil.h"

namespace model {

// The fields of a record that say whether and where its file is served, as views valid only for
// the call they are handed to.
struct PackageView {
  std::string_view Status;
  bool Deleted = false;
  std::string_view Filename;
  std::string_view DownloadPath;
  std::string_view HashAlgorithm;
  std::string_view Checksum;
  std::string_view RequestedURL;
};

// Puts `now` in place of the record's download start and last access where they lie after it;
// true when either changed.
bool SettleFutureTimes(gateway::PackageDetails& pkg, util::Time now);

// The in-memory package catalogue.
class Catalogue {
 public:
  virtual ~Catalogue() = default;
  virtual errors::Error AddPackageRecord(gateway::PackageDetails pkg,
                                         const gateway::Transaction& txn) = 0;
  virtual errors::Error DeletePackageRecord(const gateway::PackageDetails& pkg,
                                            const gateway::Transaction& txn) = 0;
  virtual errors::Result<std::vector<gateway::PackageDetails>> GetAllBlacklistedPackages() = 0;
  virtual errors::Result<std::vector<gateway::PackageDetails>> GetAllHostedPackages() = 0;
  virtual errors::Result<std::vector<gateway::PackageDetails>> GetAllOldPackages(
      std::int64_t limit, util::Time cutOff) = 0;
  // Every record whose Deleted is set (a blacklisted URL, a package removed by a purge), least
  // recently accessed first.
  virtual errors::Result<std::vector<gateway::PackageDetails>> GetAllDeletedPackages() = 0;
  virtual errors::Result<gateway::PackageDetails> GetPackageRecord(
      const std::string& fileLocation, const gateway::Transaction& txn) = 0;
  // Calls `fn` with the record stored at `fileLocation` read in place, for the request road, where
  // a hit needs a few fields and a copy of the whole record would be thrown away. False, and `fn`
  // not called, when GetPackageRecord would fail.
  virtual bool ViewPackageRecord(const std::string& fileLocation, const gateway::Transaction& txn,
                                 const std::function<void(const PackageView&)>& fn) {
    auto rec = GetPackageRecord(fileLocation, txn);
    if (!rec) return false;
    fn(PackageView{rec->Status, rec->Deleted, rec->Filename, rec->DownloadPath, rec->HashAlgorithm,
                   rec->Checksum, rec->RequestedURL});
    return true;
  }
  virtual errors::Result<std::vector<gateway::PackageDetails>> GetStaleDownloadingPackages(
      util::Time cutOff) = 0;
  // Every record whose key (FileLocation) starts with `prefix`, in order of the key: with a package
  // folder and a separator, every record of that content.
  virtual errors::Result<std::vector<gateway::PackageDetails>> GetPackageRecordsUnder(
      const std::string& prefix) = 0;
  virtual errors::Error Init() = 0;
  virtual errors::Error ReadFromLocalDB() = 0;
  virtual errors::Error UpdatePackageRecord(gateway::PackageDetails pkg,
                                            const gateway::Transaction& txn) = 0;
  // Reads the record stored at `fileLocation`, lets `mutate` change it and stores the result, as
  // one write: no other write of the catalogue falls in between, so no concurrent change is lost
  // (serve counts, blacklisting, purging). Returns the stored record. Errors: "Package not found in
  // db, file location : %s" (ErrPackageNotFound) when there is no record; an error of `mutate`
  // unchanged (nothing stored); "Failed to update package: %v. Error %v" when the changed record
  // breaks a rule of the table.
  virtual errors::Result<gateway::PackageDetails> UpdatePackageRecordFunc(
      const std::string& fileLocation,
      std::function<errors::Error(gateway::PackageDetails&)> mutate,
      const gateway::Transaction& txn) = 0;
  // Records whose download start or last access lies after `now` (written before the machine's
  // clock was set back) get `now` in its place, so that they age, go stale and are resumed from
  // now on instead of waiting for the clock to catch up. Returns how many records changed.
  // Housekeeping calls it before it chooses; this generic form reads every record, a catalogue
  // that can walk its records in place does better.
  virtual errors::Result<std::size_t> SettleFutureTimes(util::Time now);
  // The periodic sync to the local database; does not return while `ctx` is not cancelled.
  virtual void WriteToLocalDB(const contextutil::Context& ctx) = 0;
  // The last sync to the local database, before the process exits, so that packages fetched since
  // the last periodic sync are not forgotten: it waits for a periodic pass that is writing, writes
  // what is left, and no pass writes after it (the process may end at any moment from then on, and
  // a write cut short would be lost).
  virtual errors::Error FinalSyncToLocalDB() {
    return errors::Error::New("sync to the local database is not supported");
  }
};

}  // namespace model
