// The download manager: turns a request for a package into a verified file in the download
// directory and a catalogue record that says so. Downloads run on a bounded pool of workers;
// concurrent requests for one checksum share the work through the in-flight registry.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "config/config.h"
#include "downloader/downloader.h"
#include "downloadmanager/recent_files.h"
#include "downloadmanager/start_gate.h"
#include "downloadmanager/workers.h"
#include "model/cachedb.h"
#include "model/downloadingcache.h"
#include "model/downloadmanager.h"
#include "model/model.h"
#include "model/purging.h"
#include "model/servecount_queue.h"
#include "platform/env.h"
#include "runtime/logger/logger.h"

namespace downloadmanager {

class downloadManager final : public model::DownloadManagerDal {
 public:
  // What a manager is built from; the factory fills it from the process, tests may put their own
  // parts in.
  struct Parts {
    std::shared_ptr<logger::Log> Logger;
    config::ConfigPtr Cfg;
    std::shared_ptr<model::CacheDb> Catalogue;
    std::shared_ptr<model::PurgingDal> Purging;
    std::shared_ptr<model::DownloadingCache> Registry;
    std::shared_ptr<downloader::Service> Downloader;
    // The pause between two attempts; a plain sleep by default.
    std::function<void(std::chrono::seconds)> Pause;
    // Where served locations go; the process-wide queue by default.
    model::ServeCountQueue* Queue = nullptr;
    // Where downloads and purge passes run; the process-wide pool by default.
    WorkerPool* Pool = nullptr;
    // The file system; the platform's own by default.
    platform::Env* Env = nullptr;
    // Held closed while the files of a previous run are swept away at start; none by default.
    StartGate* Gate = nullptr;
    // How long a hosted file found on disk is taken to be there without looking again.
    RecentFiles::Clock::duration FileCheckWindow = RecentFiles::kWindow;
  };
  explicit downloadManager(Parts parts);

  void BlacklistPackage(const downloader::Response& failed, const std::string& url, const std::string& checksum,
                        const std::string& checksumType, std::int64_t attempts) override;
  void Download(const std::string& url, const std::string& checksum, const std::string& checksumType,
                const std::string& endpointId, const model::HeaderMap& headers) override;
  bool StartDownload(const std::string& url, const std::string& checksum, const std::string& checksumType,
                     const std::string& endpointId, model::HeaderMap headers) override;
  bool IsExistsInCache(const std::string& checksum, const std::string& url) override;
  std::pair<std::string, std::string> IsFileExists(const std::string& url, const std::string& checksum,
                                                   const std::string& checksumType, const std::string& endpointId) override;
  void ResumeDownloads() override;
  void UpdatePackageServeCount(model::ServeCountQueue& queue, const contextutil::Context& ctx) override;

  // One serve of the package stored at `fileLocation` (the catalogue key).
  errors::Error updatePackageServeCount(const std::string& fileLocation);

  const config::ConfigPtr& Cfg() const { return Cfg_; }
  const std::shared_ptr<model::CacheDb>& Catalogue() const { return GatewayDbFactoryImpl_; }
  const std::shared_ptr<model::DownloadingCache>& Registry() const { return DownloadingCache_; }
  const std::shared_ptr<model::PurgingDal>& Purging() const { return PurgingFactoryImpl_; }
  const std::shared_ptr<downloader::Service>& Downloader() const { return downloader_; }

 private:
  struct attempt {
    downloader::Response resp;
    errors::Error err;
  };
  void downloadWithRetry(const std::string& url, const std::string& checksum, const std::string& checksumType,
                         const std::string& endpointId, const model::HeaderMap& headers);
  attempt download(const std::string& url, const std::string& checksum, const std::string& checksumType,
                   const std::string& endpointId, const model::HeaderMap& headers);
  // Registers the URL for the checksum in the in-flight registry; false (and logged) when the
  // request cannot or need not run.
  bool admit(const std::string& url, const std::string& checksum, const std::string& checksumType,
             const std::string& endpointId);
  // Runs `work`, catching and logging a fault of a download with its code.
  void guarded(const std::string& endpointId, const std::function<void()>& work);
  // The file a hosted package's record names, when it can be served; empty otherwise. Counts nothing.
  std::string servableFile(const gateway::PackageDetails& rec) const;
  // The file is there to serve (looked at on disk at most once per check window).
  bool onDisk(const std::string& file) const;
  // After a failed attempt: the package directory goes when nothing is left in it (a hosted file
  // of the same checksum, fetched under another URL, stays, and so does its directory).
  errors::Error cleanup(const std::string& dir);
  // Temporary files of fetches that an earlier run of the process left in `dir`.
  void removeLeftovers(const std::string& dir);
  // Files a previous run left in the download folder when it died: fetched to the end after the
  // catalogue was last written to disk, so that no stored record names them, or temporary files of
  // fetches cut short. Runs while the gate holds downloads back.
  void removeOrphans();
  std::string getAbsolutePath(const std::string& url, const std::string& checksum, const std::string& checksumType) const;
  // Replaces the whole record stored under pkg.FileLocation, or adds it.
  errors::Error putRecord(const gateway::PackageDetails& pkg, const gateway::Transaction& txn, bool exists);
  void queueServe(std::string fileLocation);
  // Starts a purge pass, or, while one runs, has it run once more when it ends.
  void startPurge();

  // Purge passes of this manager: at most one runs, and one more is owed when downloads finished
  // during it. Each pass measures the whole download directory, so a pass per download running side
  // by side costs a walk of the directory per finished download for nothing: the one pass that
  // starts after the last of them brings the directory under its cap all the same.
  struct purgeState {
    std::mutex m;
    bool running = false;
    bool again = false;
  };

  config::ConfigPtr Cfg_;
  std::shared_ptr<logger::Log> Logger_;
  std::shared_ptr<model::CacheDb> GatewayDbFactoryImpl_;  // the catalogue
  std::shared_ptr<model::PurgingDal> PurgingFactoryImpl_;
  std::shared_ptr<downloader::Service> downloader_;
  std::shared_ptr<model::DownloadingCache> DownloadingCache_;
  std::function<void(std::chrono::seconds)> pause_;
  model::ServeCountQueue* queue_;
  WorkerPool* pool_;
  platform::Env* env_;
  StartGate* gate_;
  std::shared_ptr<RecentFiles> recent_;
  std::shared_ptr<purgeState> purge_ = std::make_shared<purgeState>();
};

}  // namespace downloadmanager
