// What one gateway process is made of. Built once at start-up and handed to those that use them:
// nothing else builds a catalogue, a database, a pool or a writer task.
//
// Owned here for the whole process: the local database and the in-memory catalogue over it, the
// in-flight registry, the worker pool of the download path, the serve-count queue, the download
// rate cap, the disk budget of fetches being written, the endpoint statistics writer (a task of its
// own) and the start-up recovery flag.
// Built from them for one run cycle or one control request, with the configuration record of that
// moment: the download manager, the HTTP server, the purger and the stale cleanup.
//
// Stop order. The run cycle's tasks end first (the HTTP server, the serve-count updater, the
// catalogue's sync loop, the stale cleanup: GatewayServer::startClient waits for them). Then Stop:
//   1. the worker pool: queued fetches are dropped, running ones get the grace to end (the others
//      stay recorded as in progress and are resumed at the next start);
//   2. the error reports still waiting go to the agent within a short grace, and their task ends;
//   3. the statistics writer writes what is queued, and its task ends;
//   4. the catalogue is written to the local database once more, when it was loaded.
// A shutdown request does not wait for the run cycle: it runs Stop and ends the process from the
// step after its reply, so step 4 waits for a sync pass that is writing, and no pass writes after
// it. The process logger and the configuration store outlive all of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "config/config.h"
#include "downloadmanager/disk_budget.h"
#include "downloadmanager/local_faults.h"
#include "downloadmanager/startup_recovery.h"
#include "downloadmanager/workers.h"
#include "gatewayerror/report_queue.h"
#include "inflight/registry.h"
#include "model/catalogue.h"
#include "model/cleanup.h"
#include "model/downloadmanager.h"
#include "model/gatewaydb.h"
#include "model/purging.h"
#include "runtime/logger/logger.h"
#include "server/clientstats.h"
#include "server/server.h"
#include "servecount/handed_out.h"
#include "servecount/queue.h"
#include "webClient/bandwidth.h"

namespace service {

struct GatewayPartsOptions {
  std::string databasePath;         // empty: the local database's place beside the program
  std::size_t downloadWorkers = 0;  // 0: downloadmanager::DownloadWorkers()
};

class GatewayParts {
 public:
  using Options = GatewayPartsOptions;

  // `cfg` is the record current at start-up: the catalogue and the database keep it.
  GatewayParts(std::shared_ptr<logger::Log> log, config::ConfigPtr cfg, Options options = {});
  // Stops what Stop has not stopped, waiting for running fetches.
  ~GatewayParts();
  GatewayParts(const GatewayParts&) = delete;
  GatewayParts& operator=(const GatewayParts&) = delete;

  const std::shared_ptr<logger::Log>& log() const { return log_; }
  const std::shared_ptr<model::GatewayDb>& database() const { return database_; }
  const std::shared_ptr<model::Catalogue>& catalogue() const { return catalogue_; }
  const std::shared_ptr<inflight::Registry>& inflight() const { return inflight_; }
  fiber::WorkerPool& downloads() { return downloads_; }
  servecount::Queue& serveCounts() { return serveCounts_; }
  // The package files just redirected to or being streamed, which purging leaves alone.
  const std::shared_ptr<servecount::HandedOut>& handedOut() const { return handedOut_; }
  const std::shared_ptr<webClient::BandwidthCap>& rateCap() const { return rateCap_; }
  // What the bodies of running fetches may take on disk, shared by every manager of the process.
  const std::shared_ptr<downloadmanager::DiskBudget>& diskBudget() const { return diskBudget_; }
  const std::shared_ptr<server::ClientStatsWriter>& stats() const { return stats_; }
  downloadmanager::StartupRecovery& recovery() { return recovery_; }
  // Posts one error report to the process's queue (sent with the configuration current then).
  void Report(const std::string& text) const;
  // The reporter of the download service and the control handlers: a report is posted to the
  // process's queue and the caller goes on at once.
  server::ErrorReporter QueuedErrorReporter() const;

  // The catalogue has been loaded from the local database (at most once). Until then it is not
  // written back at the stop: an unloaded (empty) catalogue would replace every package row.
  void MarkCatalogueLoaded() { catalogueLoaded_.store(true); }
  bool CatalogueLoaded() const { return catalogueLoaded_.load(); }

  // Parts of one run cycle or one control request, built with `cfg`.
  std::shared_ptr<model::Purger> NewPurger(const config::ConfigPtr& cfg) const;
  // Sets the process's download rate cap from `cfg`: fetches already running take it too.
  std::shared_ptr<model::DownloadManager> NewDownloadManager(const config::ConfigPtr& cfg);
  std::shared_ptr<server::HTTPServer> NewHTTPServer(
      const config::ConfigPtr& cfg, std::shared_ptr<model::DownloadManager> manager);
  std::shared_ptr<model::StaleCleanup> NewStaleCleanup(const config::ConfigPtr& cfg) const;

  // The stop, in the order above; later calls do nothing. False when some fetch was still running
  // after `downloadGrace`: its thread still uses these parts, so the process must leave without
  // destroying them.
  bool Stop(std::chrono::steady_clock::duration downloadGrace);

 private:
  // Posts a report to the queue, sent with the configuration current when the reporter was made.
  std::function<void(const std::string&, const std::string&)> queuedReporter() const;

  const std::shared_ptr<logger::Log> log_;
  // The error reports of the download path, the database and the start-up, sent by a task of
  // their own (ended by Stop, after the fetches that post them); before the database, which
  // posts to it.
  const std::shared_ptr<gatewayerror::ReportQueue> reports_;
  const std::shared_ptr<model::GatewayDb> database_;
  const std::shared_ptr<model::Catalogue> catalogue_;
  const std::shared_ptr<inflight::Registry> inflight_;
  servecount::Queue serveCounts_;
  const std::shared_ptr<servecount::HandedOut> handedOut_ =
      std::make_shared<servecount::HandedOut>();
  const std::shared_ptr<webClient::BandwidthCap> rateCap_;
  const std::shared_ptr<downloadmanager::DiskBudget> diskBudget_;
  // The faults of this machine the process's fetches met, so each cause is reported once.
  const std::shared_ptr<downloadmanager::LocalFaults> localFaults_;
  const std::shared_ptr<server::ClientStatsWriter> stats_;
  downloadmanager::StartupRecovery recovery_;
  std::atomic<bool> catalogueLoaded_{false};
  std::once_flag stopped_;
  bool fetchesEnded_ = true;
  // Last: its workers are joined before anything their jobs use goes.
  fiber::WorkerPool downloads_;
};

}  // namespace service
