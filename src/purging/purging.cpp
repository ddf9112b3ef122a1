#include "purging/purging.h"

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <unordered_set>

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

PackagePurger::PackagePurger(std::shared_ptr<logger::Log> log, config::ConfigPtr cfg,
                             std::shared_ptr<model::Catalogue> cache,
                             std::shared_ptr<inflight::Registry> registry, platform::Env* env,
                             std::shared_ptr<servecount::HandedOut> handedOut)
    : config_(cfg ? std::move(cfg) : std::make_shared<const config::Config>()),
      log_(logger::OrDiscard(std::move(log))),
      catalogue_(std::move(cache)),
      registry_(std::move(registry)),
      env_(env ? env : platform::Env::Default()),
      handedOut_(std::move(handedOut)) {}

bool PackagePurger::inFlight(const PackageDetails& pkg) const {
  return registry_ && registry_->HasContent(pkg.HashAlgorithm, pkg.Checksum);
}

errors::Error PackagePurger::DeletePath(const std::string& path) {
  if (auto err = utils::RefuseLinks(*env_, config_->DownloadPath, path)) return err;
  return env_->RemovePathIfExists(path);
}

std::pair<std::int64_t, errors::Error> PackagePurger::DownloadDirSizeInMB() {
  return env_->DirSizeInMB(config_->DownloadPath);
}

errors::Error PackagePurger::DeletePackage(PackageDetails& pkg) {
  return deleteContent({&pkg}).front();
}

errors::Result<PackageDetails> PackagePurger::markPicked(const PackageDetails& picked) {
  const gateway::Transaction txn{picked.Checksum};
  // The stored record is marked rather than the caller's copy, so that a serve counted since the
  // record was picked is not lost.
  auto marked = catalogue_->UpdatePackageRecordFunc(
      picked.FileLocation,
      [&picked](PackageDetails& p) {
        // A record that started a new download or ended one since it was picked is not the one
        // to mark: overwriting it would lose that change (a fresh "Blacklisted" or "Downloaded").
        if (p.Deleted && p.Status == gateway::kStatusDoesNotExists)
          return errors::Error();  // already marked
        if (p.Status != picked.Status || p.DownloadTimeStampUTC != picked.DownloadTimeStampUTC) {
          return errors::Error::New("package record changed since it was picked; left as it is");
        }
        markDeleted(p);
        return errors::Error();
      },
      txn);
  if (marked) return marked;
  // A record the catalogue does not hold is stored as given (an update adds a missing record).
  if (catalogue_->GetPackageRecord(picked.FileLocation, txn)) {
    return errors::Fail(textfmt::Errorf("failed to update filepackage: %v into db with error %s",
                                        picked, marked.error()));
  }
  PackageDetails stored = picked;
  markDeleted(stored);
  if (auto err = catalogue_->UpdatePackageRecord(stored, txn)) {
    return errors::Fail(
        textfmt::Errorf("failed to update filepackage: %v into db with error %s", stored, err));
  }
  return stored;
}

void PackagePurger::unmark(const PackageDetails& picked, const PackageDetails& stored) {
  (void)catalogue_->UpdatePackageRecordFunc(
      picked.FileLocation,
      [&picked, &stored](PackageDetails& p) {
        if (!p.Deleted || p.Status != gateway::kStatusDoesNotExists ||
            p.DownloadTimeStampUTC != stored.DownloadTimeStampUTC) {
          return errors::Error::New("changed meanwhile");
        }
        p.Deleted = picked.Deleted;
        p.Status = picked.Status;
        return errors::Error();
      },
      gateway::Transaction{picked.Checksum});
}

std::vector<errors::Error> PackagePurger::deleteContent(const std::vector<PackageDetails*>& pkgs) {
  std::vector<errors::Error> out(pkgs.size());
  if (pkgs.empty()) return out;
  const PackageDetails& first = *pkgs.front();
  if (inFlight(first)) {
    for (std::size_t i = 0; i < pkgs.size(); ++i) {
      out[i] = textfmt::Errorf("failed to delete filepackage: %v with error %s", *pkgs[i],
                               errors::Error::New("its download is running; left as it is"));
    }
    return out;
  }
  // The records are marked first and the files removed only then, so a record that changed since
  // it was picked never loses its file.
  struct Owner {
    std::size_t at;         // index in pkgs
    PackageDetails picked;  // as it was picked
    PackageDetails stored;  // as marked
  };
  std::vector<Owner> owners;
  for (std::size_t i = 0; i < pkgs.size(); ++i) {
    PackageDetails& pkg = *pkgs[i];
    const PackageDetails picked = pkg;
    auto stored = markPicked(picked);
    if (!stored) {
      out[i] = stored.error();
      continue;
    }
    // Only a hosted record owns a file (one that never finished owns none: its key may even be the
    // path of a file another request of the same content fetched).
    if (picked.Status == gateway::kStatusDownloaded && !picked.Deleted) {
      owners.push_back(Owner{i, picked, *stored});
      continue;
    }
    pkg = std::move(*stored);
    log_->Info(config::kTxn,
               "package record at %s marked deleted; its file is not its own to remove",
               pkg.FileLocation);
  }
  if (owners.empty()) return out;
  // A file goes only with the last live record that names it: the content's records are read
  // once, after every mark. When they cannot be read, the files are kept: a file left behind
  // costs room, a file removed under another record costs a fetch.
  const std::string& root = first.DownloadPath.empty() ? config_->DownloadPath : first.DownloadPath;
  auto recs = catalogue_->GetPackageRecordsUnder(
      utils::PackageKeyPrefix(root, first.HashAlgorithm, first.Checksum));
  std::unordered_set<std::string> named;
  if (recs) {
    for (const auto& r : *recs) {
      if (r.Status == gateway::kStatusDownloaded && !r.Deleted) named.insert(utils::FilePlace(r));
    }
  }
  // What became of each file, by its place, for the records that share it.
  std::unordered_map<std::string, errors::Error> removed;
  for (auto& o : owners) {
    PackageDetails& pkg = *pkgs[o.at];
    const std::string place = utils::FilePlace(o.picked);
    if (!recs || named.count(place) > 0) {
      pkg = std::move(o.stored);
      log_->Info(config::kTxn,
                 "package record at %s marked deleted; its file is not its own to remove",
                 pkg.FileLocation);
      continue;
    }
    const std::string path = utils::PackageFilePath(o.picked);
    auto done = removed.find(place);
    if (done == removed.end()) {
      errors::Error err;
      // A package folder or file that is a link leads out of the download folder: what it leads to
      // is not the gateway's to empty. The record goes; the link stays for the site to look at.
      const std::string& own =
          o.picked.DownloadPath.empty() ? config_->DownloadPath : o.picked.DownloadPath;
      if (auto linked = utils::RefuseLinks(*env_, own, path)) {
        log_->Warn(config::kTxn, "package record at %s marked deleted; its file is left alone: %v",
                   o.stored.FileLocation, linked);
      } else if ((err = env_->RemovePathIfExists(path))) {
        err = textfmt::Errorf("failed to delete filepackage: %v with error %s", pkg, err);
      } else {
        log_->Info(config::kTxn, "File deleted saved at location: %s", path);
      }
      done = removed.emplace(place, err).first;
    } else if (!done->second) {
      log_->Info(config::kTxn, "package record at %s marked deleted with the file it shared",
                 o.stored.FileLocation);
    }
    if (done->second) {
      // The file stays, so the record goes back to what it said.
      unmark(o.picked, o.stored);
      out[o.at] = done->second;
      continue;
    }
    pkg = std::move(o.stored);
  }
  return out;
}

void PackagePurger::settleFutureTimes() {
  auto settled = catalogue_->SettleFutureTimes(util::Now());
  if (!settled) {
    log_->Error(config::kTxn, wire::kFailedToRetrievePackage,
                "failed to settle the records written before the clock was set back: %v",
                settled.error());
  } else if (*settled > 0) {
    log_->Warn(
        config::kTxn,
        "%d package records had times in the future (the clock was set back): they count from now",
        *settled);
  }
}

bool PackagePurger::handedOut(const PackageDetails& pkg) const {
  return handedOut_ && handedOut_->Holds(pkg);
}

errors::Error PackagePurger::CleanUp() {
  settleFutureTimes();
  // The records of failed fetches and removed packages age out as the packages do; first, so that
  // a package this pass removes keeps its marked record until a later pass.
  if (auto err = DropFailedRecords()) {
    log_->Error(config::kTxn, wire::kFailedToDeletePackage,
                "failed to remove aged records with error %s", err);
  }
  const util::Time cutOff =
      util::Now() - std::chrono::hours(24) * config_->OldDownloadsToKeepInDaysInt;
  auto old = catalogue_->GetAllOldPackages(-1, cutOff);
  if (!old)
    return textfmt::Errorf("failed to get all old packages from DB with error: %s", old.error());
  // By content, in the order their least recently accessed record comes.
  std::vector<std::vector<PackageDetails*>> contents;
  std::unordered_map<std::string, std::size_t> at;
  for (auto& pkg : *old) {
    if (inFlight(pkg)) continue;   // being fetched again: not old any more
    if (handedOut(pkg)) continue;  // just asked for: its last access is on its way
    const std::string& root = pkg.DownloadPath.empty() ? config_->DownloadPath : pkg.DownloadPath;
    auto [it, added] =
        at.emplace(utils::PackageKeyPrefix(root, pkg.HashAlgorithm, pkg.Checksum), contents.size());
    if (added) contents.emplace_back();
    contents[it->second].push_back(&pkg);
  }
  for (const auto& content : contents) {
    for (const auto& err : deleteContent(content)) {
      if (err)
        log_->Error(config::kTxn, wire::kFailedToDeleteFile,
                    "failed to delete filepackage with error %s", err);
    }
  }
  return {};
}

errors::Error PackagePurger::DropFailedRecords() { return DropFailedRecords(kMaxDeletedRecords); }

errors::Error PackagePurger::DropFailedRecords(std::size_t keepAtMost) {
  auto deleted = catalogue_->GetAllDeletedPackages();  // least recently accessed first
  if (!deleted)
    return textfmt::Errorf("failed to get the deleted packages from DB with error: %s",
                           deleted.error());
  // A retention past a century is a century: the cut-off never wraps round to the future.
  const std::int64_t days =
      std::clamp<std::int64_t>(config_->OldDownloadsToKeepInDaysInt, 0, 36500);
  const std::int64_t cut = util::UnixSeconds(util::Now() - std::chrono::hours(24) * days);
  std::size_t left = deleted->size(), dropped = 0;
  for (const auto& pkg : *deleted) {
    if (util::UnixSeconds(pkg.LastAccessedTimeStampUTC) >= cut && left <= keepAtMost)
      break;                      // the rest are newer
    if (inFlight(pkg)) continue;  // being fetched again: its record is about to change
    // Only a record still as it was listed goes: one that a new fetch took over since is live.
    auto now = catalogue_->GetPackageRecord(pkg.FileLocation, gateway::Transaction{pkg.Checksum});
    if (!now || !now->Deleted || now->DownloadTimeStampUTC != pkg.DownloadTimeStampUTC) continue;
    if (auto err = catalogue_->DeletePackageRecord(pkg, gateway::Transaction{pkg.Checksum})) {
      log_->Error(config::kTxn, wire::kFailedToDeletePackage,
                  "failed to delete filepackage with error %s", err);
      continue;
    }
    --left;
    ++dropped;
  }
  if (dropped > 0)
    log_->Info(config::kTxn, "removed %d records of failed or removed packages, %d kept", dropped,
               left);
  return {};
}

void PackagePurger::ForceCleanUp() {
  try {
    forceCleanUp();
  } catch (...) {
    log_->Error(config::kTxn, wire::kForceCleanupFailed,
                "panic in ForceCleanUp(),Error: %v, stack trace is %s",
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
      if (!utils::IsTemporaryName(name) || !env_->IsRegularFile(path))
        continue;  // a link holds no bytes of a fetch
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
  bool settled = false;
  for (;;) {
    auto [size, sizeErr] = hostedSizeInMB();
    if (sizeErr) {
      log_->Error(config::kTxn, wire::kDownloadDirSizeInMBFailed,
                  "failed to determine the size of download folder : %s with error %v",
                  config_->DownloadPath, sizeErr);
      return;
    }
    if (size <= cap) {
      log_->Info(config::kTxn,
                 "download folder size is: %d MaxAllowed size is %d , nothing to do for now", size,
                 cap);
      return;
    }
    // Each pass removes the least recently fetched package and measures again. A record written
    // before the clock was set back counts as accessed now, not as the newest for ever.
    if (!std::exchange(settled, true)) settleFutureTimes();
    auto oldest = oldestRemovable();
    if (!oldest) {
      log_->Error(config::kTxn, wire::kFailedToRetrievePackage,
                  "failed to get first most old package from DB with error: %s", oldest.error());
      return;
    }
    if (!*oldest) return;
    std::vector<PackageDetails> one{**oldest};
    log_->Info(config::kTxn, "deleting package from gateway server %s", one);
    if (auto err = DeletePackage(one.front())) {
      log_->Error(config::kTxn, wire::kFailedToDeleteFile,
                  "failed to delete filepackage with error %s", err);
      return;
    }
  }
}

errors::Result<std::optional<PackageDetails>> PackagePurger::oldestRemovable() {
  // Packages whose download runs or that were just handed out are skipped; a few of them may come
  // first, so the window of oldest records grows until one can go or the catalogue has no more.
  // Every record accessed up to now may go, least recently accessed first: records of the current
  // second count too, or packages fetched in one burst that together pass the cap would stay
  // until some later pass.
  const util::Time cutOff = util::Now() + std::chrono::seconds(1);
  for (std::int64_t window = 1;; window *= 4) {
    auto oldest = catalogue_->GetAllOldPackages(window, cutOff);
    if (!oldest) return errors::Fail(oldest.error());
    for (auto& pkg : *oldest) {
      // Just handed out: the most recently used, whatever its record says yet.
      if (!inFlight(pkg) && !handedOut(pkg)) return std::optional<PackageDetails>(std::move(pkg));
    }
    if (static_cast<std::int64_t>(oldest->size()) < window) return std::optional<PackageDetails>();
  }
}

}  // namespace purging
