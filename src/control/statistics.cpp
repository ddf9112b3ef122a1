#include "control/statistics.h"

#include "db/sqlite/sqlite.h"
#include "gateway/statistics.h"
#include "control/response.h"
#include "runtime/util/redact.h"
#include "service/gateway_parts.h"
#include "server/clientstats.h"
#include "wire/codes.h"

namespace control {
namespace {

// What a record shows the agent: its URL without password or query values (a signed URL's
// signature), its location and error text likewise, and none of the endpoint's credential headers.
void redactForReport(std::vector<gateway::PackageDetails>& records) {
  for (auto& p : records) {
    if (!p.RequestedURL.empty()) p.RequestedURL = util::RedactedURL(p.RequestedURL);
    if (!p.ErrorMessage.empty()) util::RedactURLsIn(p.ErrorMessage);
    util::RedactURLsIn(p.FileLocation);  // keyed by its URL's last segment, query included
    p.Headers = gateway::SettledHeaders(p.Headers);
  }
}

}  // namespace


Statistics::Statistics(std::shared_ptr<logger::Log> log, std::shared_ptr<model::Catalogue> catalogue,
                       config::ConfigPtr cfg, std::shared_ptr<model::Purger> purger,
                       std::shared_ptr<model::GatewayDb> db, std::shared_ptr<server::ClientStatsWriter> stats)
    : logger_(std::move(log)),
      catalogue_(std::move(catalogue)),
      config_(std::move(cfg)),
      purger_(std::move(purger)),
      database_(std::move(db)),
      stats_(std::move(stats)) {}

errors::Result<protocol::Response> Statistics::Handle(const protocol::Request&) {
  logger_->Info(config::kTxn, "Received statistics call, waiting for statistics");

  auto hosted = catalogue_->GetAllHostedPackages();
  if (!hosted) {
    logger_->Error(config::kTxn, wire::kFailedToGetAllHostedPackages, "fialed to get all hosted packages with error: %s ",
                   hosted.error());
    return errors::Fail(hosted.error());
  }
  auto blacklisted = catalogue_->GetAllBlacklistedPackages();
  if (!blacklisted) {
    logger_->Error(config::kTxn, wire::kFailedToGetAllBlacklistedPackages,
                   "fialed to get all blacklisted packages with error: %s ", blacklisted.error());
    return errors::Fail(blacklisted.error());
  }
  const auto [sizeMB, sizeErr] = purger_->DownloadDirSizeInMB();
  if (sizeErr) {
    logger_->Error(config::kTxn, wire::kFailedToGetDownloadFolderSize, "fialed to get download folder size with error: %s ", sizeErr);
    return errors::Fail(sizeErr);
  }
  // Endpoint statistics are written in batches: count every update queued before this request.
  if (stats_) stats_->Flush();
  auto clients = database_->GetAllClientStatistics();
  if (!clients) {
    logger_->Error(config::kTxn, wire::kFailedToGetClientStats, "failed to get client stats with error: %s ", clients.error());
    return errors::Fail(clients.error());
  }

  gateway::Statistics stats;
  stats.DownloadFolderSizeInBytes = sizeMB * 1048576;
  stats.HostedPackages = std::move(*hosted);
  stats.BlacklistedPackages = std::move(*blacklisted);
  stats.ClientStats = std::move(*clients);
  redactForReport(stats.HostedPackages);
  redactForReport(stats.BlacklistedPackages);
  auto body = gateway::ToJSON(stats);
  if (!body) {
    logger_->Error(config::kTxn, wire::kFailedToMarshalToJSON, "fialed to marshal message into json with error: %s ",
                   body.error());
    return errors::Fail(body.error());
  }

  // The after-reply step removes exactly what this reply carries.
  reported_ = std::move(stats.ClientStats);
  const std::string txn = model::NewTransactionID();
  // The reply itself never goes into the log: it lists every package with its stored request
  // headers (credentials among them), and at a large site it is tens of megabytes.
  logger_->Info(txn, "Package found in DB and reported to DC: a reply of %d bytes", body->size());
  logger_->Info(txn, "Package hosted : %d : Package Blacklisted : %d : Download folder size in MB : %d",
                stats.HostedPackages.size(), stats.BlacklistedPackages.size(), sizeMB);
  const std::string broker = config_ ? config_->BrokerPath.BrokerStatisticsPath : std::string();
  return CreateResponseBody(std::move(*body), broker, "true", txn);
}

errors::Error Statistics::PostRouteHook(const protocol::Request&, const protocol::Response&) {
  if (reported_.empty()) {
    logger_->Debug(config::kTxn, "no client stats found to delete");
    return {};
  }
  auto err = database_->DeleteReportedClientStats(reported_);
  if (!err) {
    logger_->Debug(config::kTxn, "successfully truncated client stats table");
    return {};
  }
  if (err.Is(sqlite::ErrRecordNotFound())) {
    logger_->Debug(config::kTxn, "no client stats found to delete");
    return {};
  }
  logger_->Error(config::kTxn, wire::kFailedToDeleteClientStats, "failed to truncate client stats with error: %s ", err);
  return err;
}

std::shared_ptr<Statistics> DefaultStatisticsHandler(service::GatewayParts& parts) {
  auto cfg = config::Get();
  return std::make_shared<Statistics>(logger::Get(), parts.catalogue(), cfg, parts.NewPurger(cfg), parts.database(),
                                      parts.stats());
}

}  // namespace control
