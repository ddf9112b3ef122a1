#include "downloadmanager/downloadmanager.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "cache/factory.h"
#include "downloader/http/http_service.h"
#include "downloadmanager/factory.h"
#include "downloadmanager/workers.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "purging/factory.h"
#include "purging/purging.h"
#include "runtime/util/ascii.h"
#include "runtime/util/fault.h"
#include "textfmt/textfmt.h"
#include "utils/checksum_algo.h"
#include "utils/headers.h"
#include "utils/layout.h"

namespace downloadmanager {

namespace {

using gateway::PackageDetails;

// Header values that carry credentials are not written to the log.
std::map<std::string, std::string> redacted(const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) out[name] = gateway::IsCredentialHeader(name) ? "<redacted>" : value;
  return out;
}

std::string baseName(const std::string& path) {
  const auto pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool isNotFound(const errors::Error& err) { return err.Is(model::ErrPackageNotFound()); }

// One serve: the record's count goes up by one and its last access becomes now, in one write of
// the catalogue, so concurrent serves (and a purge or re-download meanwhile) are never lost.
errors::Error countServe(const std::shared_ptr<logger::Log>& log, const std::shared_ptr<model::CacheDb>& cache,
                         const std::string& fileLocation, std::int64_t serves = 1) {
  // One line per serve, also for serves counted together.
  for (std::int64_t i = 0; i < serves; ++i) log->Info("", "updatePackageServeCount absPath %s", fileLocation);
  try {
    auto res = cache->UpdatePackageRecordFunc(
        fileLocation,
        [serves](PackageDetails& p) {
          p.ServeCount += serves;
          p.LastAccessedTimeStampUTC = util::Now();
          return errors::Error();
        },
        gateway::Transaction{fileLocation});
    if (res) return {};
    if (!isNotFound(res.error())) {
      return textfmt::Errorf("failed to update PackageServeCount for file:%s with error: %s", fileLocation, res.error());
    }
    // The record cannot be read: the serve is not counted.
    log->Error(config::kTxn, "updatePackageServeCount", "panic recovered updatePackageServeCount with error: %v, stack trace:  %s \n",
               res.error(), std::string());
  } catch (...) {
    log->Error(config::kTxn, "updatePackageServeCount", "panic recovered updatePackageServeCount with error: %v, stack trace:  %s \n",
               util::FaultText(std::current_exception()), util::StackTrace());
  }
  return {};
}

void logServeFailure(const std::shared_ptr<logger::Log>& log, const std::string& loc, const errors::Error& err) {
  log->Error(loc, "UpdatePackageServeCountFailed", "failed to update PackageServeCount for file :%s with error: %s", loc, err);
}

// Removes this request's URL from the registry exactly once: at the planned step, or on the way
// out of a fault, so the other requests of the group never wait for ever.
class entryRelease {
 public:
  entryRelease(model::DownloadingCache& reg, const std::string& checksum, const std::string& url)
      : reg_(reg), checksum_(checksum), url_(url) {}
  ~entryRelease() { Release(); }
  void Release() {
    if (done_) return;
    done_ = true;
    reg_.RemoveEntry(checksum_, url_);
  }

 private:
  model::DownloadingCache& reg_;
  const std::string& checksum_;
  const std::string& url_;
  bool done_ = false;
};

}  // namespace

downloadManager::downloadManager(Parts parts)
    : Cfg_(parts.Cfg ? std::move(parts.Cfg) : std::make_shared<const config::Config>()),
      Logger_(logger::OrDiscard(std::move(parts.Logger))),
      GatewayDbFactoryImpl_(std::move(parts.Catalogue)),
      PurgingFactoryImpl_(std::move(parts.Purging)),
      downloader_(std::move(parts.Downloader)),
      DownloadingCache_(std::move(parts.Registry)),
      queue_(parts.Queue ? parts.Queue : &ServeCountQueue()),
      pool_(parts.Pool ? parts.Pool : &Downloads()),
      env_(parts.Env ? parts.Env : platform::Env::Default()),
      gate_(parts.Gate),
      recent_(std::make_shared<RecentFiles>(parts.FileCheckWindow)) {
  // The pause ends early when the pool stops, so the wind-down is not held by a retry delay.
  pause_ = parts.Pause ? std::move(parts.Pause) : [pool = pool_](std::chrono::seconds d) { pool->SleepFor(d); };
}

std::string downloadManager::getAbsolutePath(const std::string& url, const std::string& checksum,
                                             const std::string& checksumType) const {
  return utils::RequestLocation(Cfg_->DownloadPath, url, checksum, checksumType);
}

bool downloadManager::admit(const std::string& url, const std::string& checksum, const std::string& checksumType,
                            const std::string& endpointId) {
  if (!utils::SafeDirName(checksum) || !utils::SafeDirName(checksumType)) {
    Logger_->Error(endpointId, "DownloadPacakge",
                   "refused download endpointID: %v checksum: %q checksumType: %q: they cannot name a package directory",
                   endpointId, checksum, checksumType);
    return false;
  }
  if (auto err = DownloadingCache_->AddEntry(checksum, url)) {
    Logger_->Error(endpointId, "DownloadPacakge", "failed to add in downloading cache endpointID: %v checksum: %v with error: %v ",
                   endpointId, checksum, err);
    return false;
  }
  return true;
}

void downloadManager::guarded(const std::string& endpointId, const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    Logger_->Error(endpointId, "FailedToDownload", "panic in download, download failed for endpointID: %v  with error: %s, stack trace is %s",
                   endpointId, util::FaultText(std::current_exception()), util::StackTrace());
  }
}

void downloadManager::Download(const std::string& url, const std::string& checksum, const std::string& checksumType,
                               const std::string& endpointId, const model::HeaderMap& headers) {
  if (gate_) gate_->Wait();
  guarded(endpointId, [&] {
    if (admit(url, checksum, checksumType, endpointId)) downloadWithRetry(url, checksum, checksumType, endpointId, headers);
  });
}

bool downloadManager::StartDownload(const std::string& url, const std::string& checksum, const std::string& checksumType,
                                    const std::string& endpointId, model::HeaderMap headers) {
  if (!admit(url, checksum, checksumType, endpointId)) return false;
  // The job keeps what it uses alive: this manager may be gone before the job runs.
  auto self = std::make_shared<downloadManager>(*this);
  auto registry = DownloadingCache_;
  const bool queued = pool_->Submit(
      {[self, url, checksum, checksumType, endpointId, headers = std::move(headers)] {
         if (self->gate_) self->gate_->Wait();
         self->guarded(endpointId, [&] { self->downloadWithRetry(url, checksum, checksumType, endpointId, headers); });
       },
       // Never run: the registration goes, so nobody waits for this request.
       [registry, checksum, url] { registry->RemoveEntry(checksum, url); }});
  if (!queued) {
    DownloadingCache_->RemoveEntry(checksum, url);
    Logger_->Warn(endpointId, "download of url %s not queued: downloads are stopping", url);
  }
  return queued;
}

void downloadManager::downloadWithRetry(const std::string& url, const std::string& checksum, const std::string& checksumType,
                                        const std::string& endpointId, const model::HeaderMap& headers) {
  entryRelease release(*DownloadingCache_, checksum, url);
  // A request that found nothing started this task, but a fetch of the same package may have
  // finished in between (before this task could join its group): the package is fetched once.
  // The look-up counts no serve: nothing is served here.
  if (auto rec = GatewayDbFactoryImpl_->GetPackageRecord(getAbsolutePath(url, checksum, checksumType), gateway::Transaction{checksum});
      rec && !servableFile(*rec).empty()) {
    Logger_->Info(endpointId, "package already downloaded, nothing to fetch checksum: %s", checksum);
    return;
  }
  Logger_->Info(endpointId, "downloading package in go-routine checksum: %s", checksum);
  auto entry = DownloadingCache_->GetEntry(checksum);
  if (!entry) {
    Logger_->Error(endpointId, "Download package", "failed to download package endpointID %s checksum: %s url %s with error: %v \n",
                   endpointId, checksum, url, entry.error());
    return;
  }
  model::DownloadingCacheEntry& group = **entry;

  bool attempted = false;
  bool interrupted = false;
  downloader::Response last;
  std::int64_t n = 0;
  while (n < Cfg_->DownloadRetry) {
    Logger_->Info(config::kTxn, "download retry count:  %v, endpointID: %v checksum %s url %s", n + 1, endpointId, checksum, url);
    errors::Error failed;
    const bool ran = group.Attempt([&] {
      attempt a = download(url, checksum, checksumType, endpointId, headers);
      last = std::move(a.resp);
      // A failure that the downloader did not report itself (before it ran, or while recording
      // its file) still names its cause in the blacklisted record.
      if (a.err && !last.Error) last.Error = a.err;
      failed = a.err;
      return a.err;
    });
    // Another request of the group has already fetched the package.
    if (!ran) break;
    attempted = true;
    if (!failed) break;
    Logger_->Info(endpointId, "failed to download package for endpointID: %v  with error: %v,", endpointId, failed);
    // The pause lets another request of the group try its own URL meanwhile.
    pause_(Cfg_->DownloadRetryDelayInSeconds);
    ++n;
    if (pool_->Stopping()) {
      // The process is winding down: the package is not blacklisted for that. Its record stays in
      // progress, and the next start resumes it.
      interrupted = true;
      break;
    }
  }

  release.Release();
  group.WaitForGroup();
  if (group.Succeeded()) return;
  const errors::Error groupErr = group.LastError();
  Logger_->Info(endpointId, "failed to download package for endpointID: %v  with error: %v", endpointId, groupErr);
  if (!attempted || interrupted) return;
  BlacklistPackage(last, url, checksum, checksumType, n);
}

downloadManager::attempt downloadManager::download(const std::string& url, const std::string& checksum,
                                                   const std::string& checksumType, const std::string& endpointId,
                                                   const model::HeaderMap& headers) {
  const util::Time start = util::Now();
  const gateway::Transaction txn{checksum};
  auto headerText = utils::MapTOString(headers);
  if (!headerText) {
    return {{}, textfmt::Errorf("failed to download file with checksum: %s: endpointID: %v with error: %v", checksum, endpointId,
                                headerText.error())};
  }
  const std::string location = getAbsolutePath(url, checksum, checksumType);
  const std::string packageDir = utils::PackageDir(Cfg_->DownloadPath, checksumType, checksum);
  Logger_->Debug(endpointId, "absolute download path :%s", location);
  removeLeftovers(packageDir);

  PackageDetails rec;
  rec.Checksum = checksum;
  rec.HashAlgorithm = checksumType;
  rec.RequestedURL = url;
  rec.FileLocation = location;
  rec.DownloadTimeStampUTC = start;
  rec.LastAccessedTimeStampUTC = start;
  rec.Status = std::string(gateway::kStatusDownloading);
  rec.Headers = *headerText;
  rec.DownloadPath = Cfg_->DownloadPath;
  const bool exists = GatewayDbFactoryImpl_->GetPackageRecord(location, txn).has_value();
  if (auto err = putRecord(rec, txn, exists)) {
    return {{}, textfmt::Errorf("failed to save file details into database for checksum: %s: endpointID: %v with error: %v", checksum,
                                endpointId, err)};
  }

  auto type = utils::ValidateChecksumAlgo(checksumType);
  if (!type) {
    return {{}, textfmt::Errorf("checksum validation failed for checksumType: %s checksumValue %s with error: %s", checksumType,
                                checksum, type.error())};
  }

  downloader::Config dc;
  dc.URL = url;
  dc.DownloadLocation = packageDir;
  dc.CheckSumType = *type;
  dc.CheckSum = checksum;
  dc.KeepOriginalName = true;
  utils::ApplyHeaders(dc, headers);
  Logger_->Info(endpointId, "downloading the package with headers %v,", redacted(dc.Header));
  downloader::Response resp = downloader_->Download(dc);

  auto failed = [&](errors::Error err) {
    // The downloader has removed its own temporary file; an empty package directory goes too.
    if (auto rm = cleanup(packageDir)) {
      Logger_->Info(endpointId, "failed to remove temporary package %s with error: %v,", packageDir, rm);
    }
    return attempt{resp, std::move(err)};
  };
  if (resp.Failed()) return failed(textfmt::Errorf("download failure with error :%v endpointID: %v ", resp.Error, endpointId));

  // A file that cannot even be measured is not recorded as hosted: the attempt fails and is retried.
  const auto size = env_->FileSize(resp.Destination);
  if (!size) {
    return failed(textfmt::Errorf("failed to read the size of file %s with error: %s endpointID: %v ", resp.Destination,
                                  size.error(), endpointId));
  }

  PackageDetails done = rec;
  done.Filename = baseName(resp.Destination);
  done.FileSizeInBytes = static_cast<std::int64_t>(*size);
  done.Status = std::string(gateway::kStatusDownloaded);
  done.HTTPStatus = resp.StatusCode;
  if (auto err = putRecord(done, txn, true)) {
    return {resp, textfmt::Errorf("failed to save file details into database: %v endpointID: %v  ", err, endpointId)};
  }

  // Brings the download directory back under its cap.
  startPurge();
  Logger_->Info(endpointId, "File downloaded & saved at location: %s", resp.Destination);
  return {resp, {}};
}

void downloadManager::startPurge() {
  auto purger = PurgingFactoryImpl_;
  if (!purger) return;
  auto st = purge_;
  {
    std::lock_guard lock(st->m);
    if (st->running) {
      st->again = true;
      return;
    }
    st->running = true;
  }
  auto endPass = [st] {
    std::lock_guard lock(st->m);
    st->running = false;
    st->again = false;
  };
  const bool started = pool_->Submit({[st, purger] {
                                        for (;;) {
                                          purger->ForceCleanUp();  // catches its own faults
                                          std::lock_guard lock(st->m);
                                          if (!st->again) {
                                            st->running = false;
                                            return;
                                          }
                                          st->again = false;
                                        }
                                      },
                                      endPass});
  if (!started) endPass();
}

errors::Error downloadManager::cleanup(const std::string& dir) { return env_->RemoveDirIfEmpty(dir); }

void downloadManager::removeLeftovers(const std::string& dir) {
  // Attempts of one checksum never overlap (the group's lock is held), so a temporary file found
  // in its directory now was left by a fetch that died with an earlier run of the process.
  auto names = env_->ListDir(dir);
  if (!names) return;
  for (const auto& name : *names) {
    if (utils::IsTemporaryName(name)) (void)env_->RemovePathIfExists(platform::JoinPath(dir, name));
  }
}

errors::Error downloadManager::putRecord(const PackageDetails& pkg, const gateway::Transaction& txn, bool exists) {
  // A whole-record write: the in-progress, downloaded and blacklisted records replace everything
  // stored under the key, so there is no earlier value to keep.
  return exists ? GatewayDbFactoryImpl_->UpdatePackageRecord(pkg, txn) : GatewayDbFactoryImpl_->AddPackageRecord(pkg, txn);
}

void downloadManager::BlacklistPackage(const downloader::Response& failed, const std::string& url, const std::string& checksum,
                                       const std::string& checksumType, std::int64_t attempts) {
  const util::Time now = util::Now();
  PackageDetails rec;
  rec.Checksum = checksum;
  rec.HashAlgorithm = checksumType;
  rec.RequestedURL = url;
  rec.FileSizeInBytes = failed.Size;
  // Under the request's own key, so the next request for this URL finds the package blacklisted.
  rec.FileLocation = getAbsolutePath(url, checksum, checksumType);
  rec.DownloadTimeStampUTC = now;
  rec.LastAccessedTimeStampUTC = now;
  rec.Status = std::string(gateway::kStatusBlacklisted);
  rec.DownloadRetryCount = attempts;
  rec.Deleted = true;
  rec.ErrorCode = failed.ErrorCode;
  rec.HTTPStatus = failed.StatusCode;
  rec.ErrorMessage = failed.Error ? failed.Error.Text() : failed.ErrorCode;
  rec.DownloadPath = Cfg_->DownloadPath;
  if (auto err = GatewayDbFactoryImpl_->UpdatePackageRecord(rec, gateway::Transaction{checksum})) {
    Logger_->Error(checksum, "BlacklistPackageFailed", "failed to blacklist package for checksum: %v with error: %v ", checksum, err);
  }
}

bool downloadManager::IsExistsInCache(const std::string& checksum, const std::string& url) {
  return DownloadingCache_->HasURL(checksum, url);
}

bool downloadManager::onDisk(const std::string& file) const {
  if (recent_->Seen(file)) return true;
  if (!env_->IsRegularFile(file)) return false;
  recent_->Found(file);
  return true;
}

std::string downloadManager::servableFile(const PackageDetails& rec) const {
  if (rec.Status != gateway::kStatusDownloaded || rec.Deleted) return {};
  std::string file = utils::PackageFilePath(rec);
  return onDisk(file) ? file : std::string();
}

std::pair<std::string, std::string> downloadManager::IsFileExists(const std::string& url, const std::string& checksum,
                                                                  const std::string& checksumType, const std::string& endpointId) {
  // The record is read in place: a hit needs its state and where its file lies, nothing else. What
  // the view fills sits in one struct, so the callback captures a single reference and its
  // std::function needs no allocation.
  struct Seen {
    std::string location, status, file;
    bool deleted = false;
  } seen;
  seen.location = getAbsolutePath(url, checksum, checksumType);
  const bool found = GatewayDbFactoryImpl_->ViewPackageRecord(
      seen.location, gateway::Transaction{checksum}, [&seen](const model::PackageView& rec) {
        seen.status.assign(rec.Status);
        seen.deleted = rec.Deleted;
        if (rec.Status == gateway::kStatusDownloaded && !rec.Deleted) {
          seen.file = utils::PackageFilePath(seen.location, rec.Filename, rec.DownloadPath, rec.HashAlgorithm, rec.Checksum);
        }
      });
  if (!seen.file.empty() && onDisk(seen.file)) {
    queueServe(std::move(seen.location));  // the record's key is the location it was found at
    return {utils::FileURLPath(seen.file), std::string(gateway::kStatusDownloaded)};
  }
  // Queued or running in this process: being downloaded, whatever the record said before.
  if (DownloadingCache_->HasURL(checksum, url)) return {"", std::string(gateway::kStatusDownloading)};
  if (!found) return {"", std::string(gateway::kStatusDoesNotExists)};
  if (seen.status != gateway::kStatusDownloaded || seen.deleted) return {"", seen.status};
  Logger_->Debug(endpointId, "package is not found at location %s", seen.file);
  return {"", std::string(gateway::kStatusDoesNotExists)};
}

void downloadManager::queueServe(std::string fileLocation) {
  // Never waits and never starts a task: past its capacity the queue merges serves per package.
  // A closed queue refuses the location and leaves it here for the message.
  if (!queue_->Offer(std::move(fileLocation))) {
    Logger_->Warn(fileLocation, "serve of %s not counted: the serve-count queue is closed", fileLocation);
  }
}

errors::Error downloadManager::updatePackageServeCount(const std::string& fileLocation) {
  return countServe(Logger_, GatewayDbFactoryImpl_, fileLocation);
}

void downloadManager::UpdatePackageServeCount(model::ServeCountQueue& queue, const contextutil::Context& ctx) {
  for (;;) {
    // A burst's serves of one package are counted in one change of its record.
    auto serves = queue.ReceiveAll(ctx.Token());
    if (serves.empty()) return;  // closed, or the run cycle stopped
    for (const auto& serve : serves) {
      try {
        if (auto err = countServe(Logger_, GatewayDbFactoryImpl_, serve.FileLocation, serve.Count)) {
          logServeFailure(Logger_, serve.FileLocation, err);
        }
      } catch (...) {
        // One bad serve never ends the reader.
        Logger_->Error(config::kTxn, "updatePackageServeCount", "panic recovered updatePackageServeCount with error: %v, stack trace:  %s \n",
                       util::FaultText(std::current_exception()), util::StackTrace());
      }
    }
  }
}

void downloadManager::removeOrphans() {
  auto hosted = GatewayDbFactoryImpl_->GetAllHostedPackages();
  auto downloading = GatewayDbFactoryImpl_->GetStaleDownloadingPackages(util::Now() + std::chrono::hours(24));
  if (!hosted || !downloading) return;
  // Files are told by their place below the download folder, whatever spelling of the folder a
  // record was written with: a file any record may name is kept.
  using utils::PackagePlace;
  std::unordered_set<std::string> keep, resuming;
  for (const auto& rec : *hosted) {
    keep.insert(PackagePlace(rec.HashAlgorithm, rec.Checksum, platform::FromFsPath(platform::ToFsPath(utils::PackageFilePath(rec)).filename())));
  }
  for (const auto& rec : *downloading) resuming.insert(PackagePlace(rec.HashAlgorithm, rec.Checksum));
  const std::string& root = Cfg_->DownloadPath;
  auto types = env_->ListDir(root);
  if (!types) return;
  int removed = 0;
  for (const auto& type : *types) {
    // Only the folders packages are kept in: whatever else lies in the download folder is not ours.
    if (!utils::IsChecksumTypeDir(type)) continue;
    const std::string typeDir = platform::JoinPath(root, type);
    auto sums = env_->ListDir(typeDir);
    if (!sums) continue;
    for (const auto& sum : *sums) {
      const std::string dir = platform::JoinPath(typeDir, sum);
      // A download that resumes, or one admitted already and waiting at the gate, sees to its own folder.
      if (resuming.count(PackagePlace(type, sum)) || DownloadingCache_->HasChecksum(sum)) continue;
      auto names = env_->ListDir(dir);
      if (!names) continue;
      for (const auto& name : *names) {
        const std::string path = platform::JoinPath(dir, name);
        if (!utils::IsTemporaryName(name) && (keep.count(PackagePlace(type, sum, name)) || !env_->IsRegularFile(path))) continue;
        if (auto err = env_->RemovePathIfExists(path)) {
          Logger_->Warn(config::kTxn, "failed to remove %s, left by an earlier run, with error: %v", path, err);
          continue;
        }
        ++removed;
        Logger_->Info(config::kTxn, "removed %s: left by an earlier run, no catalogue record names it", path);
      }
    }
  }
  if (removed > 0) Logger_->Info(config::kTxn, "removed %d files left by an earlier run", removed);
}

void downloadManager::ResumeDownloads() {
  if (gate_ && gate_->TakeSweep()) {
    // Downloads go on once the sweep is over, whatever becomes of it.
    struct Opener {
      StartGate* gate;
      ~Opener() { gate->Open(); }
    } opener{gate_};
    try {
      removeOrphans();
    } catch (...) {
      Logger_->Error(config::kTxn, "ResumeDownloads", "panic recovered ResumeDownloads with error: %v, stack trace:  %s \n",
                     util::FaultText(std::current_exception()), util::StackTrace());
    }
  }
  try {
    auto stale = GatewayDbFactoryImpl_->GetStaleDownloadingPackages(util::Now());
    if (!stale) {
      Logger_->Error(config::kTxn, "ResumeDownloadsFailed", "fialed to update ResumeDownloads  with error: %v", stale.error());
      return;
    }
    if (stale->empty()) {
      Logger_->Info(config::kTxn, "no stale downloading packages found");
      return;
    }
    for (const auto& rec : *stale) {
      auto [headers, err] = utils::StringTOMap(rec.Headers);
      if (err) {
        Logger_->Error(rec.Checksum, "FailedTODownloadPAckage", "failed to download package: %v with error %v", rec, err);
        continue;
      }
      StartDownload(rec.RequestedURL, rec.Checksum, rec.HashAlgorithm, "", std::move(headers));
    }
  } catch (...) {
    Logger_->Error(config::kTxn, "ResumeDownloads", "panic recovered ResumeDownloads with error: %v, stack trace:  %s \n",
                   util::FaultText(std::current_exception()), util::StackTrace());
  }
}

std::shared_ptr<model::DownloadManagerDal> GetDownloadManagerDal() {
  downloadManager::Parts parts;
  parts.Logger = logger::Get();
  parts.Cfg = config::Get();
  parts.Catalogue = cache::GetCacheDb();
  parts.Purging = purging::GetPurgingDal();
  parts.Registry = cache::GetDownloadingCache(parts.Logger);
  auto client = downloader::http::PackageDownloadClientConfig();
  client.AllowLocalUpstreams = parts.Cfg && parts.Cfg->AllowLocalUpstreams;
  parts.Downloader = downloader::http::New(std::move(client), webClient::kTLSClientType);
  parts.Gate = &ProcessStartGate();
  return std::make_shared<downloadManager>(std::move(parts));
}

model::ServeCountQueue& ServeCountQueue() {
  // Never destroyed: tasks may still hand locations to it while the process exits.
  static auto* queue = new model::ServeCountQueue(model::kServeCountQueueCapacity);
  return *queue;
}

}  // namespace downloadmanager
