/*
 * Pulls download and access times that lie ahead of the given time back to it, first on listed
 * copies to find the affected records, then on the stored ones.
 */
#include "model/catalogue.h"

namespace model {

bool SettleFutureTimes(gateway::PackageDetails& pkg, util::Time now) {
  bool changed = false;
  for (util::Time* t : {&pkg.DownloadTimeStampUTC, &pkg.LastAccessedTimeStampUTC}) {
    // A time equal to now stays, so a second pass with the same now reports no change.
    if (*t > now) {
      *t = now;
      changed = true;
    }
  }
  return changed;
}

errors::Result<std::size_t> Catalogue::SettleFutureTimes(util::Time now) {
  auto live = GetAllOldPackages(-1, util::Time::max());
  if (!live) return errors::Fail(live.error());
  auto deleted = GetAllDeletedPackages();
  if (!deleted) return errors::Fail(deleted.error());
  live->insert(live->end(), std::make_move_iterator(deleted->begin()),
               std::make_move_iterator(deleted->end()));
  std::size_t settled = 0;
  for (auto& rec : *live) {
    // The model:: qualifier is needed because the member function hides the free one of the same
    // name.
    if (!model::SettleFutureTimes(rec, now)) continue;
    // Only the times change, in the stored record as it is then: a change made meanwhile stays.
    auto res = UpdatePackageRecordFunc(
        rec.FileLocation,
        [now](gateway::PackageDetails& p) {
          return model::SettleFutureTimes(p, now) ? errors::Error()
                                                  : errors::Error::New("settled meanwhile");
        },
        gateway::Transaction{rec.Checksum});
    if (res) ++settled;
  }
  return settled;
}

}  // namespace model
