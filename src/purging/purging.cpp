#include "purging/purging.h"

#include <algorithm>
#include <exception>

#include "platform/env.h"
#include "platform/platform.h"
#include "runtime/util/fault.h"
#include "textfmt/textfmt.h"
#include "utils/layout.h"
#include "wire/codes.h"

namespace purging {

namespace {

using gateway::PackageDetails;

void markDeleted(PackageDetails& p) {
  p.Deleted = true;
  p.Status = std::string(gateway::kStatusDoesNotExists);
}

}  // namespace

PackagePurger::PackagePurger(std::shared_ptr<logger::Log> log, config::ConfigPtr cfg, std::shared_ptr<model::Catalogue> cache,
                 std::shared_ptr<inflight::Registry> registry, platform::Env* env)
    : config_(cfg ? std::move(cfg) : std::make_shared<const config::Config>()),
      log_(logger::OrDiscard(std::move(log))),
      catalogue_(std::move(cache)),
      registry_(std::move(registry)),
      env_(env ? env : platform::Env::Default()) {}

bool PackagePurger::inFlight(const PackageDetails& pkg) const { return registry_ && registry_->HasContent(pkg.HashAlgorithm, pkg.Checksum); }

errors::Error PackagePurger::DeletePath(const std::string& path) {
  if (auto err = utils::RefuseLinks(*env_, config_->DownloadPath, path)) return err;
  return env_->RemovePathIfExists(path);
}

std::pair<std::int64_t, errors::Error> PackagePurger::DownloadDirSizeInMB() { return env_->DirSizeInMB(config_->DownloadPath); }

errors::Error PackagePurger::DeletePackage(PackageDetails& pkg) {
  const std::string path = utils::PackageFilePath(pkg);
  const gateway::Transaction txn{pkg.Checksum};
  if (inFlight(pkg)) {
    return textfmt::Errorf("failed to delete filepackage: %v with error %s", pkg,
                           errors::Error::New("its download is running; left as it is"));
  }
  // The record is marked first and the file removed only then, so a record that changed since it
  // was picked never loses its file. The stored record is marked rather than the caller's copy, so
  // that a serve counted since the record was picked is not lost.
  const PackageDetails picked = pkg;
  auto marked = catalogue_->UpdatePackageRecordFunc(
      pkg.FileLocation,
      [&picked](PackageDetails& p) {
        // A record that started a new download or ended one since it was picked is not the one
        // to mark: overwriting it would lose that change (a fresh "Blacklisted" or "Downloaded").
        if (p.Deleted && p.Status == gateway::kStatusDoesNotExists) return errors::Error();  // already marked
        if (p.Status != picked.Status || p.DownloadTimeStampUTC != picked.DownloadTimeStampUTC) {
          return errors::Error::New("package record changed since it was picked; left as it is");
        }
        markDeleted(p);
        return errors::Error();
      },
      txn);
  PackageDetails stored;
  if (marked) {
    stored = std::move(*marked);
  } else {
    // A record the catalogue does not hold is stored as given (an update adds a missing record).
    if (catalogue_->GetPackageRecord(pkg.FileLocation, txn)) {
      return textfmt::Errorf("failed to update filepackage: %v into db with error %s", pkg, marked.error());
    }
    stored = pkg;
    markDeleted(stored);
    if (auto err = catalogue_->UpdatePackageRecord(stored, txn)) {
      return textfmt::Errorf("failed to update filepackage: %v into db with error %s", stored, err);
    }
  }
  // Only a hosted record owns a file (one that never finished owns none: its key may even be the
  // path of a file another request of the same content fetched), and only while no other live
  // record names the same file.
  if (picked.Status != gateway::kStatusDownloaded || picked.Deleted || namedElsewhere(pkg)) {
    pkg = std::move(stored);
    log_->Info(config::kTxn, "package record at %s marked deleted; its file is not its own to remove", pkg.FileLocation);
    return {};
  }
  // A package folder or file that is a link leads out of the download folder: what it leads to is
  // not the gateway's to empty. The record goes; the link stays for the site to look at.
  const std::string& root = pkg.DownloadPath.empty() ? config_->DownloadPath : pkg.DownloadPath;
  if (auto linked = utils::RefuseLinks(*env_, root, path)) {
    pkg = std::move(stored);
    log_->Warn(config::kTxn, "package record at %s marked deleted; its file is left alone: %v", pkg.FileLocation, linked);
    return {};
  }
  if (auto err = env_->RemovePathIfExists(path)) {
    // The file stays, so the record goes back to what it said, unless it changed again meanwhile.
    (void)catalogue_->UpdatePackageRecordFunc(
        pkg.FileLocation,
        [&picked, &stored](PackageDetails& p) {
          if (!p.Deleted || p.Status != gateway::kStatusDoesNotExists || p.DownloadTimeStampUTC != stored.DownloadTimeStampUTC) {
            return errors::Error::New("changed meanwhile");
          }
          p.Deleted = picked.Deleted;
          p.Status = picked.Status;
          return errors::Error();
        },
        txn);
    return textfmt::Errorf("failed to delete filepackage: %v with error %s", pkg, err);
  }
  pkg = std::move(stored);
  log_->Info(config::kTxn, "File deleted saved at location: %s", path);
  return {};
}

bool PackagePurger::namedElsewhere(const PackageDetails& pkg) const {
  const std::string& root = pkg.DownloadPath.empty() ? config_->DownloadPath : pkg.DownloadPath;
  auto recs = catalogue_->GetPackageRecordsUnder(utils::PackageKeyPrefix(root, pkg.HashAlgorithm, pkg.Checksum));
  // When the others cannot be read, the file is kept: a file left behind costs room, a file removed
  // under another record costs a fetch.
  if (!recs) return true;
  const std::string place = utils::FilePlace(pkg);
  return std::any_of(recs->begin(), recs->end(), [&](const PackageDetails& r) {
    return r.FileLocation != pkg.FileLocation && r.Status == gateway::kStatusDownloaded && !r.Deleted && utils::FilePlace(r) == place;
  });
}

errors::Error PackagePurger::CleanUp() {
  // The records of failed fetches and removed packages age out as the packages do; first, so that
  // a package this pass removes keeps its marked record until a later pass.
  if (auto err = DropFailedRecords()) {
    log_->Error(config::kTxn, wire::kFailedToDeletePackage, "failed to remove aged records with error %s", err);
  }
  const util::Time cutOff = util::Now() - std::chrono::hours(24) * config_->OldDownloadsToKeepInDaysInt;
  auto old = catalogue_->GetAllOldPackages(-1, cutOff);
  if (!old) return textfmt::Errorf("failed to get all old packages from DB with error: %s", old.error());
  for (auto& pkg : *old) {
    if (inFlight(pkg)) continue;  // being fetched again: not old any more
    if (auto err = DeletePackage(pkg)) {
      log_->Error(config::kTxn, wire::kFailedToDeleteFile, "failed to delete filepackage with error %s", err);
    }
  }
  return {};
}

errors::Error PackagePurger::DropFailedRecords() { return DropFailedRecords(kMaxDeletedRecords); }

errors::Error PackagePurger::DropFailedRecords(std::size_t keepAtMost) {
  auto deleted = catalogue_->GetAllDeletedPackages();  // least recently accessed first
  if (!deleted) return textfmt::Errorf("failed to get the deleted packages from DB with error: %s", deleted.error());
  // A retention past a century is a century: the cut-off never wraps round to the future.
  const std::int64_t days = std::clamp<std::int64_t>(config_->OldDownloadsToKeepInDaysInt, 0, 36500);
  const std::int64_t cut = util::UnixSeconds(util::Now() - std::chrono::hours(24) * days);
  std::size_t left = deleted->size(), dropped = 0;
  for (const auto& pkg : *deleted) {
    if (util::UnixSeconds(pkg.LastAccessedTimeStampUTC) >= cut && left <= keepAtMost) break;  // the rest are newer
    if (inFlight(pkg)) continue;  // being fetched again: its record is about to change
    // Only a record still as it was listed goes: one that a new fetch took over since is live.
    auto now = catalogue_->GetPackageRecord(pkg.FileLocation, gateway::Transaction{pkg.Checksum});
    if (!now || !now->Deleted || now->DownloadTimeStampUTC != pkg.DownloadTimeStampUTC) continue;
    if (auto err = catalogue_->DeletePackageRecord(pkg, gateway::Transaction{pkg.Checksum})) {
      log_->Error(config::kTxn, wire::kFailedToDeletePackage, "failed to delete filepackage with error %s", err);
      continue;
    }
    --left;
    ++dropped;
  }
  if (dropped > 0) log_->Info(config::kTxn, "removed %d records of failed or removed packages, %d kept", dropped, left);
  return {};
}

void PackagePurger::ForceCleanUp() {
  try {
    forceCleanUp();
  } catch (...) {
    log_->Error(config::kTxn, wire::kForceCleanupFailed, "panic in ForceCleanUp(),Error: %v, stack trace is %s",
                   util::FaultText(std::current_exception()), util::StackTrace());
  }
}

std::int64_t PackagePurger::inFlightBytes() const {
  if (!registry_) return 0;
  // Only the folders of contents being fetched hold bytes of a fetch in progress: their temporary
  // files (bodies being written, with the state beside a kept one).
  const std::string& root = config_->DownloadPath;
  std::int64_t total = 0;
  utils::ForEachPackageFolder(*env_, root, [&](const std::string& type, const std::string& sum) {
    if (!registry_->HasContent(type, sum)) return;
    const std::string dir = utils::PackageDir(root, type, sum);
    auto names = env_->ListDir(dir);
    if (!names) return;
    for (const auto& name : *names) {
      const std::string path = platform::JoinPath(dir, name);
      if (!utils::IsTemporaryName(name) || !env_->IsRegularFile(path)) continue;  // a link holds no bytes of a fetch
      if (auto size = env_->FileSize(path)) total += static_cast<std::int64_t>(*size);
    }
  });
  return total;
}

std::pair<std::int64_t, errors::Error> PackagePurger::hostedSizeInMB() {
  auto [size, err] = DownloadDirSizeInMB();
  if (err) return {size, err};
  // The folder is measured in whole MiB rounded down; taking the fetches' bytes off that counts
  // what is hosted at most 1 MiB short, never more: a fetch in progress never makes a pass remove
  // a hosted package.
  constexpr std::int64_t kMiB = 1 << 20;
  const std::int64_t inFlight = inFlightBytes();
  if (inFlight == 0) return {size, {}};
  return {std::max<std::int64_t>(size * kMiB - inFlight, 0) / kMiB, {}};
}

void PackagePurger::forceCleanUp() {
  const std::int64_t cap = config_->MaxAllowedSizeInMBInt;
  for (;;) {
    auto [size, sizeErr] = hostedSizeInMB();
    if (sizeErr) {
      log_->Error(config::kTxn, wire::kDownloadDirSizeInMBFailed, "failed to determine the size of download folder : %s with error %v",
                     config_->DownloadPath, sizeErr);
      return;
    }
    if (size <= cap) {
      log_->Info(config::kTxn, "download folder size is: %d MaxAllowed size is %d , nothing to do for now", size, cap);
      return;
    }
    // Each pass removes the least recently fetched package and measures again.
    auto oldest = oldestRemovable();
    if (!oldest) {
      log_->Error(config::kTxn, wire::kFailedToRetrievePackage, "failed to get first most old package from DB with error: %s",
                     oldest.error());
      return;
    }
    if (!*oldest) return;
    std::vector<PackageDetails> one{**oldest};
    log_->Info(config::kTxn, "deleting package from gateway server %s", one);
    if (auto err = DeletePackage(one.front())) {
      log_->Error(config::kTxn, wire::kFailedToDeleteFile, "failed to delete filepackage with error %s", err);
      return;
    }
  }
}

errors::Result<std::optional<PackageDetails>> PackagePurger::oldestRemovable() {
  // Packages whose download runs are skipped; a few of them may come first, so the window of
  // oldest records grows until one can go or the catalogue has no more.
  // Every record accessed up to now may go, least recently accessed first: records of the current
  // second count too, or packages fetched in one burst that together pass the cap would stay
  // until some later pass.
  const util::Time cutOff = util::Now() + std::chrono::seconds(1);
  for (std::int64_t window = 1;; window *= 4) {
    auto oldest = catalogue_->GetAllOldPackages(window, cutOff);
    if (!oldest) return errors::Fail(oldest.error());
    for (auto& pkg : *oldest) {
      if (!inFlight(pkg)) return std::optional<PackageDetails>(std::move(pkg));
    }
    if (static_cast<std::int64_t>(oldest->size()) < window) return std::optional<PackageDetails>();
  }
}

}  // namespace purging
