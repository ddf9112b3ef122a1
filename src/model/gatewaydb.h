// The local database's interface.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "gateway/client_details.h"
#include "gateway/package_details.h"
#include "model/model.h"
#include "runtime/util/timeutil.h"

namespace model {

// Statistics to add to one endpoint's row (see GatewayDb::ApplyClientStatisticsBatch).
struct ClientStatsDelta {
  std::string EndpointId;
  std::int64_t BytesServed = 0;  // added to TotalBytesServed
  util::Time LastRequestedTimeStampUTC =
      util::kZeroTime;  // the later of this and the stored time is kept
  // A statistics report the agent received carried this row, and its clearing has not been
  // written yet: the reported bytes come off the row, and a row with nothing left and no request
  // since the reported time goes.
  bool Reported = false;
  std::int64_t BytesReported = 0;
  util::Time ReportedTime = util::kZeroTime;

  // Adds a later delta of the same endpoint: bytes add up, the later request time stays.
  void Merge(const ClientStatsDelta& d) {
    BytesServed += d.BytesServed;
    if (d.LastRequestedTimeStampUTC > LastRequestedTimeStampUTC)
      LastRequestedTimeStampUTC = d.LastRequestedTimeStampUTC;
    if (d.Reported) {
      Reported = true;
      BytesReported += d.BytesReported;
      if (d.ReportedTime > ReportedTime) ReportedTime = d.ReportedTime;
    }
  }
};

// The local SQLite database.
class GatewayDb {
 public:
  virtual ~GatewayDb() = default;
  virtual errors::Error AddAllPackageRecords(gateway::PackageList pkgs,
                                             const gateway::Transaction& txn) = 0;
  // Writes what changed in the catalogue since its last write, as one transaction: each record of
  // `changed` replaces the row with its location (or is added) and the rows at the `removed`
  // locations are deleted. On failure nothing of it is written.
  virtual errors::Error WritePackageChanges(gateway::PackageList changed,
                                            const std::vector<std::string>& removed,
                                            const gateway::Transaction& txn) = 0;
  virtual errors::Error AddClientStatistics(const gateway::ClientDetails& c) = 0;
  virtual errors::Error DeleteAllClientStats() = 0;
  virtual errors::Result<std::vector<gateway::ClientDetails>> GetAllClientStatistics() = 0;
  virtual errors::Result<std::vector<gateway::PackageDetails>> GetAllPackageRecords(
      const gateway::Transaction& txn) = 0;
  // Hands every stored package record to `fn` in turn (the record is only valid during the call),
  // without holding them all at once; by default through GetAllPackageRecords.
  virtual errors::Error ForEachPackageRecord(
      const std::function<void(const gateway::PackageDetails&)>& fn,
      const gateway::Transaction& txn) {
    auto all = GetAllPackageRecords(txn);
    if (!all) return all.error();
    for (const auto& rec : *all) fn(rec);
    return {};
  }
  virtual errors::Result<gateway::ClientDetails> GetClientStatistics(
      const std::string& endpointId) = 0;
  virtual errors::Error Init() = 0;
  virtual errors::Error UpdateClientStatistics(const gateway::ClientDetails& c) = 0;
  // Applies per-endpoint deltas in one transaction: a missing row is created, bytes are added, the
  // later request time is kept, what a delivered report carried is taken off (Reported). A row
  // whose statistics text cannot be parsed is left alone and named in the returned error while the
  // other deltas are applied; any other failure applies nothing and is of the kind
  // ErrNothingApplied.
  virtual errors::Error ApplyClientStatisticsBatch(const std::vector<ClientStatsDelta>& deltas) = 0;
  // Removes what a statistics report carried, in one transaction: a row still as it was reported
  // is deleted; a row that grew since (the statistics writer commits while files are served)
  // keeps only the bytes served after the report, and its later request time. So every byte is
  // reported once. Rows that cannot be parsed are left alone.
  virtual errors::Error DeleteReportedClientStats(
      const std::vector<gateway::ClientDetails>& reported) = 0;

  // Makes the database file anew, with empty tables, when it has gone while the gateway runs (its
  // folder too); nothing when it is there.
  virtual errors::Error EnsureFile() { return {}; }
  // Changes whenever the file is replaced by a new one (a damaged file set aside, a file found
  // gone): the rows written before are not in it, so the catalogue writes all of its records to it
  // instead of its changes.
  virtual std::uint64_t FileGeneration() const { return 0; }
};

}  // namespace model
