#include "purging/purging.h"

#include <boost/stacktrace.hpp>

#include <exception>
#include <sstream>

#include "cache/factory.h"
#include "platform/platform.h"
#include "textfmt/textfmt.h"
#include "utils/hostops.h"

namespace purging {

namespace {

using gateway::PackageDetails;

std::string stackTrace() {
  std::ostringstream os;
  os << boost::stacktrace::stacktrace();
  return os.str();
}

std::string faultText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

bool endsWithName(const std::string& path, const std::string& name) {
  if (path == name) return true;
  if (path.size() <= name.size()) return false;
  const char sep = path[path.size() - name.size() - 1];
  return path.compare(path.size() - name.size(), name.size(), name) == 0 && (sep == '/' || sep == '\\');
}

void markDeleted(PackageDetails& p) {
  p.Deleted = true;
  p.Status = std::string(gateway::kStatusDoesNotExists);
}

}  // namespace

std::string PackageDir(const std::string& downloadPath, const std::string& checksumType, const std::string& checksum) {
  return platform::JoinPath(platform::JoinPath(downloadPath, checksumType), checksum);
}

std::string PackageFilePath(const PackageDetails& pkg) {
  if (pkg.Filename.empty() || endsWithName(pkg.FileLocation, pkg.Filename)) return pkg.FileLocation;
  return platform::JoinPath(PackageDir(pkg.DownloadPath, pkg.HashAlgorithm, pkg.Checksum), pkg.Filename);
}

purging::purging(std::shared_ptr<logger::Log> log, config::ConfigPtr cfg, std::shared_ptr<model::CacheDb> cache)
    : Cfg_(cfg ? std::move(cfg) : std::make_shared<const config::Config>()),
      Logger_(std::move(log)),
      GatewayDbFactoryImpl_(std::move(cache)) {}

errors::Error purging::DeleteFile(const std::string& path) { return utils::RemovePathIfExists(path); }

errors::Result<std::int64_t> purging::DownloadDirSizeInMB() {
  auto [size, err] = utils::GetDirSizeInMB(Cfg_->DownloadPath);
  if (err) return errors::Fail(err);
  return size;
}

errors::Error purging::DeletePackage(PackageDetails& pkg) {
  const std::string path = PackageFilePath(pkg);
  if (auto err = utils::RemovePathIfExists(path)) {
    return textfmt::Errorf("failed to delete filepackage: %v with error %s", pkg, err);
  }
  const gateway::Transaction txn{pkg.Checksum};
  // The stored record is marked rather than the caller's copy, so that a serve counted since the
  // record was picked is not lost.
  auto marked = GatewayDbFactoryImpl_->UpdatePackageRecordFunc(
      pkg.FileLocation,
      [](PackageDetails& p) {
        markDeleted(p);
        return errors::Error();
      },
      txn);
  if (marked) {
    pkg = std::move(*marked);
  } else {
    markDeleted(pkg);
    // A record the catalogue does not hold is stored as given (an update adds a missing record).
    errors::Error err = marked.error();
    if (!GatewayDbFactoryImpl_->GetPackageRecord(pkg.FileLocation, txn)) err = GatewayDbFactoryImpl_->UpdatePackageRecord(pkg, txn);
    if (err) return textfmt::Errorf("failed to update filepackage: %v into db with error %s", pkg, err);
  }
  if (Logger_) Logger_->Info(config::kTxn, "File deleted saved at location: %s", path);
  return {};
}

errors::Error purging::CleanUp() {
  const util::Time cutOff = util::Now() - std::chrono::hours(24) * Cfg_->OldDownloadsToKeepInDaysInt;
  auto old = GatewayDbFactoryImpl_->GetAllOldPackages(-1, cutOff);
  if (!old) return textfmt::Errorf("failed to get all old packages from DB with error: %s", old.error());
  for (auto& pkg : *old) {
    if (auto err = DeletePackage(pkg)) {
      if (Logger_) Logger_->Error(config::kTxn, "FailedToDeleteFile", "failed to delete filepackage with error %s", err);
    }
  }
  return {};
}

void purging::ForceCleanUp() {
  try {
    forceCleanUp();
  } catch (...) {
    if (Logger_) {
      Logger_->Error(config::kTxn, "ForceCleanupFailed", "panic in ForceCleanUp(),Error: %v, stack trace is %s",
                     faultText(std::current_exception()), stackTrace());
    }
  }
}

void purging::forceCleanUp() {
  const std::int64_t cap = Cfg_->MaxAllowedSizeInMBInt;
  for (;;) {
    auto size = DownloadDirSizeInMB();
    if (!size) {
      if (Logger_) {
        Logger_->Error(config::kTxn, "DownloadDirSizeInMBFailed", "failed to determine the size of download folder : %s with error",
                       Cfg_->DownloadPath, size.error());
      }
      return;
    }
    if (*size <= cap) {
      if (Logger_) {
        Logger_->Info(config::kTxn, "download folder size is: %d MaxAllowed size is %d , nothing to do for now", *size, cap);
      }
      return;
    }
    // Each pass removes the least recently fetched package and measures again.
    auto oldest = GatewayDbFactoryImpl_->GetAllOldPackages(1, util::Now());
    if (!oldest) {
      if (Logger_) {
        Logger_->Error(config::kTxn, "FailedToRetrievePackage", "failed to get first most old package from DB with error: %s",
                       oldest.error());
      }
      return;
    }
    if (oldest->empty()) return;
    if (Logger_) Logger_->Info(config::kTxn, "deleting package from gateway server %s", *oldest);
    if (auto err = DeletePackage(oldest->front())) {
      if (Logger_) Logger_->Error(config::kTxn, "FailedToDeleteFile", "failed to delete filepackage with error %s", err);
      return;
    }
  }
}

std::shared_ptr<model::PurgingDal> GetPurgingDal() {
  return std::make_shared<purging>(logger::Get(), config::Get(), cache::GetCacheDb());
}

}  // namespace purging
