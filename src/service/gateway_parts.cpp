#include "service/gateway_parts.h"

#include "cache/cache.h"
#include "checksum/default_service.h"
#include "cleanup/cleanup.h"
#include "downloader/http/http_service.h"
#include "downloadmanager/downloadmanager.h"
#include "gatewayerror/gatewayerror.h"
#include "localdb/sqlite_database.h"
#include "purging/purging.h"
#include "utils/size_probe.h"
#include "wire/codes.h"

namespace service {

namespace {

// Posts a report to the queue, sent with the configuration current when the report is posted: no
// caller (a fetch, the database's sync, the start-up) waits for the agent.
void postReport(const std::shared_ptr<gatewayerror::ReportQueue>& reports,
                const std::string& text) {
  reports->Post(*gatewayerror::NewErrorReporter(), text, std::string(config::kTxn));
}

std::shared_ptr<localdb::SqliteDatabase> newDatabase(
    const std::shared_ptr<logger::Log>& log, const config::ConfigPtr& cfg, const std::string& path,
    const std::shared_ptr<gatewayerror::ReportQueue>& reports) {
  auto db = std::make_shared<localdb::SqliteDatabase>(
      log, cfg, path.empty() ? std::string(localdb::kDBName) : path);
  // A replaced file is the agent's to know of; the log alone is read by no one in time.
  db->SetReporter([reports](const std::string& text) { postReport(reports, text); });
  return db;
}

}  // namespace

GatewayParts::GatewayParts(std::shared_ptr<logger::Log> log, config::ConfigPtr cfg, Options options)
    : log_(logger::OrDiscard(std::move(log))),
      reports_(std::make_shared<gatewayerror::ReportQueue>(log_)),
      database_(newDatabase(log_, cfg, options.databasePath, reports_)),
      catalogue_(
          std::make_shared<cache::MemoryCatalogue>(log_, cfg, [db = database_] { return db; })),
      inflight_(inflight::NewRegistry(log_)),
      serveCounts_(servecount::kQueueCapacity),
      rateCap_(std::make_shared<webClient::BandwidthCap>()),
      diskBudget_(std::make_shared<downloadmanager::DiskBudget>()),
      localFaults_(std::make_shared<downloadmanager::LocalFaults>()),
      stats_(std::make_shared<server::ClientStatsWriter>(log_)),
      downloads_(options.downloadWorkers ? options.downloadWorkers
                                         : downloadmanager::DownloadWorkers()) {
  stats_->Bind(server::NewGatewayDbSink(database_));
}

// After an earlier Stop this call does nothing more; otherwise running fetches get a grace of a
// year.
GatewayParts::~GatewayParts() { Stop(std::chrono::hours(24 * 365)); }

void GatewayParts::Report(const std::string& text) const { postReport(reports_, text); }

std::function<void(const std::string&, const std::string&)> GatewayParts::queuedReporter() const {
  // The sender with the configuration current now; the queue sends a copy of it with each report.
  return
      [reports = reports_, sender = gatewayerror::NewErrorReporter()](
          const std::string& text, const std::string& txn) { reports->Post(*sender, text, txn); };
}

server::ErrorReporter GatewayParts::QueuedErrorReporter() const {
  return [report = queuedReporter()](const std::string& text, const std::string& txn) {
    report(text, txn);
    return server::ReportOutcome{errors::Error(), "<queued>"};
  };
}

std::shared_ptr<model::Purger> GatewayParts::NewPurger(const config::ConfigPtr& cfg) const {
  return std::make_shared<purging::PackagePurger>(log_, cfg, catalogue_, inflight_, nullptr,
                                                  handedOut_);
}

std::shared_ptr<model::DownloadManager> GatewayParts::NewDownloadManager(
    const config::ConfigPtr& cfg) {
  downloadmanager::Manager::Parts parts;
  parts.Logger = log_;
  parts.Cfg = cfg;
  parts.Catalogue = catalogue_;
  parts.Purging = NewPurger(cfg);
  parts.Registry = inflight_;
  parts.Queue = &serveCounts_;
  parts.HandedOut = handedOut_;
  parts.Pool = &downloads_;
  parts.Recovery = &recovery_;
  parts.Budget = diskBudget_;
  parts.Faults = localFaults_;
  parts.Report = queuedReporter();
  auto client = downloader::http::PackageDownloadClientConfig();
  client.AllowLocalUpstreams = cfg && cfg->AllowLocalUpstreams;
  if (cfg) client.AllowedUpstreamHosts = cfg->AllowedUpstreamHosts;
  // Built at the start of every run cycle from the configuration current then: the process's
  // fetches, running ones included, take the new cap from this moment on.
  const std::int64_t kibps = cfg ? cfg->MaxDownloadRateInKBps : 0;
  rateCap_->SetRate(kibps > 0 && kibps < (std::int64_t{1} << 40) ? kibps * 1024 : 0);
  client.ReceiveCap = rateCap_;
  parts.Downloader = downloader::http::New(std::move(client), webClient::kTLSClientType);
  return std::make_shared<downloadmanager::Manager>(std::move(parts));
}

std::shared_ptr<server::HTTPServer> GatewayParts::NewHTTPServer(
    const config::ConfigPtr& cfg, std::shared_ptr<model::DownloadManager> manager) {
  server::HTTPServerParts p;
  p.log = log_;
  p.config = cfg;
  p.manager = std::move(manager);
  p.checksums = checksum::GetService(cfg->DefaultChecksumAlgo);
  // A refused download is answered at once: its report waits for the agent in the queue.
  p.reporter = QueuedErrorReporter();
  auto probe = utils::SizeProbeClientConfig(cfg->AllowLocalUpstreams);
  probe.AllowedUpstreamHosts = cfg->AllowedUpstreamHosts;
  p.sizeProbe = utils::NewSizeProbe(std::move(probe));
  p.statsWriter = stats_;
  p.reportNoSpace = [faults = localFaults_] {
    return faults->Note(downloadmanager::LocalFaults::Cause::NoSpace);
  };
  p.handedOut = handedOut_;
  return std::make_shared<server::HTTPServer>(std::move(p));
}

std::shared_ptr<model::StaleCleanup> GatewayParts::NewStaleCleanup(
    const config::ConfigPtr& cfg) const {
  return std::make_shared<cleanup::StaleDownloadCleanup>(log_, cfg, catalogue_, NewPurger(cfg),
                                                         inflight_);
}

bool GatewayParts::Stop(std::chrono::steady_clock::duration downloadGrace) {
  std::call_once(stopped_, [&] {
    try {
      // Fetches that end within the grace are recorded as they ended; the others stay in progress
      // and are resumed at the next start. Queued ones are asked for again by their endpoints.
      fetchesEnded_ = downloads_.Stop(downloadGrace);
      reports_->Stop();
      stats_->Close();
      if (!CatalogueLoaded()) return;
      if (auto err = catalogue_->FinalSyncToLocalDB()) {
        log_->Error(config::kTxn, wire::kPersistBeforeExitFailed,
                    "failed to write the catalogue to the local database before exit: %v", err);
      }
    } catch (const std::exception& e) {
      log_->Error(config::kTxn, wire::kPersistBeforeExitFailed, "failed to persist before exit: %s",
                  e.what());
    } catch (...) {
      log_->Error(config::kTxn, wire::kPersistBeforeExitFailed,
                  "failed to persist before exit: unknown fault");
    }
  });
  return fetchesEnded_;
}

}  // namespace service
