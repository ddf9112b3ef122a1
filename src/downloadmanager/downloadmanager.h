// The download manager: turns a request for a package into a verified file in the download
// directory and a catalogue record that says so. Each content (checksum type and value) is fetched
// by one job on a bounded pool of workers, which answers every request that joins it, whatever its
// URL; a content already on disk is used instead of fetched again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "config/config.h"
#include "downloader/downloader.h"
#include "downloadmanager/disk_budget.h"
#include "downloadmanager/attempt_watch.h"
#include "downloadmanager/local_faults.h"
#include "downloadmanager/hosted_files.h"
#include "downloadmanager/recent_files.h"
#include "downloadmanager/startup_recovery.h"
#include "downloadmanager/workers.h"
#include "model/catalogue.h"
#include "inflight/registry.h"
#include "model/downloadmanager.h"
#include "model/model.h"
#include "model/purging.h"
#include "servecount/handed_out.h"
#include "servecount/queue.h"
#include "platform/env.h"
#include "runtime/logger/logger.h"

namespace downloadmanager {

class Manager final : public model::DownloadManager {
 public:
  // What a manager is built from (service::GatewayParts fills it for the process).
  struct Parts {
    std::shared_ptr<logger::Log> Logger;
    config::ConfigPtr Cfg;
    std::shared_ptr<model::Catalogue> Catalogue;
    std::shared_ptr<model::Purger> Purging;
    std::shared_ptr<inflight::Registry> Registry;
    std::shared_ptr<downloader::Service> Downloader;
    // The pause between two attempts; a plain sleep by default.
    std::function<void(std::chrono::seconds)> Pause;
    // Where served locations go (required).
    servecount::Queue* Queue = nullptr;
    // Where the files redirected to are noted for purging to leave alone; none by default.
    std::shared_ptr<servecount::HandedOut> HandedOut;
    // Where downloads and purge passes run (required).
    fiber::WorkerPool* Pool = nullptr;
    // The file system; the platform's own by default.
    platform::Env* Env = nullptr;
    // Says when the download folder is to be recovered from disk at start; none by default.
    StartupRecovery* Recovery = nullptr;
    // How long a hosted file found on disk is taken to be there without looking again.
    RecentFiles::Clock::duration FileCheckWindow = RecentFiles::kWindow;
    // What bodies may take on disk while they are written (the size cap and the volume's room,
    // for every fetch of the process); none: bodies are bounded by nothing but the volume.
    std::shared_ptr<DiskBudget> Budget;
    // Reports a body refused while it was written to the agent core: error text and transaction.
    std::function<void(const std::string& errText, const std::string& txn)> Report;
    // When an attempt is given up: for a waiting URL of the content, or past its deadline.
    AttemptLimits Limits;
    // The faults of this machine met by fetches, shared by the process's managers so that each
    // cause is reported once; one of the manager's own when none.
    std::shared_ptr<LocalFaults> Faults;
  };
  explicit Manager(Parts parts);

  void BlacklistPackage(const downloader::Response& failed, const std::string& url,
                        const std::string& checksum, const std::string& checksumType,
                        std::int64_t attempts) override;
  void Download(const std::string& url, const std::string& checksum,
                const std::string& checksumType, const std::string& endpointId,
                const model::HeaderMap& headers) override;
  bool StartDownload(const std::string& url, const std::string& checksum,
                     const std::string& checksumType, const std::string& endpointId,
                     model::HeaderMap headers, bool force) override;
  bool JoinDownload(const std::string& url, const std::string& checksum,
                    const std::string& checksumType, const std::string& endpointId,
                    model::HeaderMap headers, bool force) override;
  bool IsExistsInCache(const std::string& checksumType, const std::string& checksum,
                       const std::string& url) override;
  model::PackageLookup LookUpPackage(const std::string& url, const std::string& checksum,
                                     const std::string& checksumType,
                                     const std::string& endpointId) override;
  std::string ServeHostedContent(const std::string& url, const std::string& checksum,
                                 const std::string& checksumType,
                                 const std::string& endpointId) override;
  void ResumeDownloads() override;
  void UpdatePackageServeCount(servecount::Queue& queue, const contextutil::Context& ctx) override;
  bool ServableFile(const std::string& file, std::uint64_t size,
                    std::optional<std::chrono::system_clock::time_point> modified) override;
  void UnreadableFile(const std::string& file, const errors::Error& err) override;
  void ScrubHostedFiles(const contextutil::Context& ctx) override;

  // Files of a previous run in the download folder that no record names, or temporary ones: each
  // content holding any is handed to a job of its own, which verifies and adopts or removes them.
  // Returns the number of contents handed over.
  std::size_t RecoverFromDisk();

  // One serve of the package stored at `fileLocation` (the catalogue key).
  errors::Error updatePackageServeCount(const std::string& fileLocation);

  const config::ConfigPtr& Cfg() const { return config_; }
  const std::shared_ptr<model::Catalogue>& Catalogue() const { return catalogue_; }
  const std::shared_ptr<inflight::Registry>& Registry() const { return inflight_; }
  const std::shared_ptr<model::Purger>& Purging() const { return purger_; }
  const std::shared_ptr<downloader::Service>& Downloader() const { return downloader_; }

 private:
  struct attempt {
    downloader::Response resp;
    errors::Error err;
  };
  // The job that owns the fetch of one content: answers every request that joins it, from a file of
  // the content on disk when there is one, otherwise by trying the requests' URLs in turn.
  void fetchContent(const std::string& checksum, const std::string& checksumType);
  // Queues the job of a content this manager has just taken in the registry; false (and the content
  // given back) when the pool is stopping.
  bool submitFetch(const std::string& checksum, const std::string& checksumType);
  // One attempt at `url`; `othersWait` tells whether another URL of the content waits for its turn
  // (a URL that trickles then gives way).
  attempt download(const std::string& url, const std::string& checksum,
                   const std::string& checksumType, const std::string& endpointId,
                   const model::HeaderMap& headers, const std::function<bool()>& othersWait);
  // Joins the request to the fetch of its content: true when it created that fetch (the caller runs
  // or queues it), false when it joined a running one; an error when it cannot or need not join.
  errors::Result<bool> admit(const std::string& url, const std::string& checksum,
                             const std::string& checksumType, const std::string& endpointId,
                             model::HeaderMap headers, bool force);
  // Runs `work`, catching and logging a fault of a download with its code.
  void guarded(const std::string& endpointId, const std::function<void()>& work);
  // The file a hosted package's record names, when it can be served; empty otherwise. Counts
  // nothing.
  std::string servableFile(const gateway::PackageDetails& rec) const;
  // The file is there to serve (looked at on disk at most once per check window).
  bool onDisk(const std::string& file) const;
  // A record of the content whose file can be served.
  std::optional<gateway::PackageDetails> findHosted(const std::string& checksum,
                                                    const std::string& checksumType) const;
  // Files of the content's folder that no live record names: those whose bytes match the checksum
  // are adopted as hosted records, the others removed. Only the content's job calls it.
  std::optional<gateway::PackageDetails> adoptFromDisk(const std::string& checksum,
                                                       const std::string& checksumType);
  // Gives the request its own record of the hosted content, its file under the name its URL names
  // (another name of the same bytes, or a copy where the volume cannot link files and `mayCopy`).
  // Returns the request's record.
  errors::Result<gateway::PackageDetails> hostFor(const std::string& url,
                                                  const std::string& checksum,
                                                  const std::string& checksumType,
                                                  const gateway::PackageDetails& hosted,
                                                  bool mayCopy);
  // After a failed attempt: the package directory goes when nothing is left in it (a hosted file
  // of the same checksum, fetched under another URL, stays, and so does its directory).
  errors::Error cleanup(const std::string& dir);
  // Temporary files of fetches that an earlier run of the process left in the content's folder.
  void removeLeftovers(const std::string& checksum, const std::string& checksumType);
  std::string getAbsolutePath(const std::string& url, const std::string& checksum,
                              const std::string& checksumType) const;
  // The key of the record that says what became of `url`: the request's location, unless a record
  // of another URL holds it (two hosts serving the same path, any URL ending in the same name);
  // then a key of the URL's own (utils::URLLocation), so what one URL did never stands for another.
  std::string recordKey(const std::string& url, const std::string& checksum,
                        const std::string& checksumType) const;
  // Replaces the whole record stored under pkg.FileLocation, or adds it.
  errors::Error putRecord(const gateway::PackageDetails& pkg, const gateway::Transaction& txn,
                          bool exists);
  void queueServe(std::string fileLocation);
  // A body past the size cap: logged with its code and reported to the agent core, as the size
  // probe's refusals are.
  void reportRefusedBody(const std::string& url, const std::string& endpointId,
                         const errors::Error& err);
  // An attempt stopped by a fault of this machine: logged at error level with its code, reported
  // once per cause, and the URL's record says the package is still to be fetched (never
  // blacklisted), with the fault for the requests that come meanwhile.
  void localFault(const std::string& url, const std::string& checksum,
                  const std::string& checksumType, const std::string& endpointId,
                  const errors::Error& err);
  void recordLocalFault(const std::string& url, const std::string& checksum,
                        const std::string& checksumType, const errors::Error& err);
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

  config::ConfigPtr config_;
  std::shared_ptr<logger::Log> log_;
  std::shared_ptr<model::Catalogue> catalogue_;
  std::shared_ptr<model::Purger> purger_;
  std::shared_ptr<downloader::Service> downloader_;
  std::shared_ptr<inflight::Registry> inflight_;
  std::function<void(std::chrono::seconds)> pause_;
  servecount::Queue* queue_;
  std::shared_ptr<servecount::HandedOut> handedOut_;
  fiber::WorkerPool* pool_;
  platform::Env* env_;
  StartupRecovery* recovery_;
  AttemptLimits limits_;
  std::shared_ptr<RecentFiles> recent_;
  std::shared_ptr<downloader::WriteBudget> budget_;
  std::function<void(const std::string&, const std::string&)> report_;
  std::shared_ptr<LocalFaults> faults_;
  std::shared_ptr<purgeState> purge_ = std::make_shared<purgeState>();
  // The hosted files against their records ("/file/" and the scrub).
  std::shared_ptr<HostedFiles> hosted_;
};

}  // namespace downloadmanager
