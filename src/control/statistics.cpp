#include "control/statistics.h"

#include "db/sqlite/sqlite.h"
#include "gateway/statistics.h"
#include "control/response.h"
#include "gatewayerror/gatewayerror.h"
#include "server/server.h"
#include "textfmt/textfmt.h"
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

Statistics::Statistics(std::shared_ptr<logger::Log> log,
                       std::shared_ptr<model::Catalogue> catalogue, config::ConfigPtr cfg,
                       std::shared_ptr<model::Purger> purger, std::shared_ptr<model::GatewayDb> db,
                       std::shared_ptr<server::ClientStatsWriter> stats,
                       server::ErrorReporter report)
    : logger_(std::move(log)),
      catalogue_(std::move(catalogue)),
      config_(std::move(cfg)),
      purger_(std::move(purger)),
      database_(std::move(db)),
      stats_(std::move(stats)),
      report_(std::move(report)) {}

errors::Result<protocol::Response> Statistics::Handle(const protocol::Request&) {
  logger_->Info(config::kTxn, "Received statistics call, waiting for statistics");
  failures_.clear();
  // A part that cannot be read is logged with its code, left out of the reply and reported after
  // it: the agent always gets what could be read.
  const auto failed = [&](std::string_view code, const char* format, const errors::Error& err) {
    logger_->Error(config::kTxn, code, format, err);
    failures_.push_back(std::string(code) + " : " + textfmt::Sprintf(format, err));
  };

  gateway::Statistics stats;
  if (auto hosted = catalogue_->GetAllHostedPackages()) {
    stats.HostedPackages = std::move(*hosted);
  } else {
    failed(wire::kFailedToGetAllHostedPackages, "fialed to get all hosted packages with error: %s ",
           hosted.error());
  }
  if (auto blacklisted = catalogue_->GetAllBlacklistedPackages()) {
    stats.BlacklistedPackages = std::move(*blacklisted);
  } else {
    failed(wire::kFailedToGetAllBlacklistedPackages,
           "fialed to get all blacklisted packages with error: %s ", blacklisted.error());
  }
  auto [sizeMB, sizeErr] = purger_->DownloadDirSizeInMB();
  if (sizeErr) {
    failed(wire::kFailedToGetDownloadFolderSize,
           "fialed to get download folder size with error: %s ", sizeErr);
    sizeMB = 0;  // left out of the reply
  }
  // Endpoint statistics are written in batches: count every update queued before this request
  // (what the database does not take now stays queued for a later report).
  if (stats_) stats_->Flush();
  const auto read = [&] { return database_->GetAllClientStatistics(); };
  auto clients = stats_ ? stats_->Reportable(read) : read();
  if (clients) {
    stats.ClientStats = std::move(*clients);
  } else {
    failed(wire::kFailedToGetClientStats, "failed to get client stats with error: %s ",
           clients.error());
  }

  stats.DownloadFolderSizeInBytes = sizeMB * 1048576;
  redactForReport(stats.HostedPackages);
  redactForReport(stats.BlacklistedPackages);
  auto body = gateway::ToJSON(stats);
  if (!body) {
    // Nothing of it can be sent: an empty record, and the endpoint statistics stay for the next.
    failed(wire::kFailedToMarshalToJSON, "fialed to marshal message into json with error: %s ",
           body.error());
    stats = gateway::Statistics{};
    body = std::string("{}");
  }

  // The after-reply step removes exactly what this reply carries.
  reported_ = std::move(stats.ClientStats);
  const std::string txn = model::NewTransactionID();
  // The reply itself never goes into the log: it lists every package with its stored request
  // headers (credentials among them), and at a large site it is tens of megabytes.
  logger_->Info(txn, "Package found in DB and reported to DC: a reply of %d bytes", body->size());
  logger_->Info(txn,
                "Package hosted : %d : Package Blacklisted : %d : Download folder size in MB : %d",
                stats.HostedPackages.size(), stats.BlacklistedPackages.size(), sizeMB);
  const std::string broker = config_ ? config_->BrokerPath.BrokerStatisticsPath : std::string();
  return CreateResponseBody(std::move(*body), broker, "true", txn);
}

errors::Error Statistics::PostRouteHook(const protocol::Request&, const protocol::Response&) {
  errors::Error err = clearReported();
  // After the clearing, so the figures are settled before the agent hears of what failed.
  for (const auto& text : failures_) {
    if (!report_) break;
    const auto outcome = report_(text, std::string(config::kTxn));
    logger_->Info(config::kTxn, "sent error to agentCore: %v, got response: %v", outcome.err,
                  outcome.reply);
  }
  failures_.clear();
  return err;
}

errors::Error Statistics::clearReported() {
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
  logger_->Error(config::kTxn, wire::kFailedToDeleteClientStats,
                 "failed to truncate client stats with error: %s ", err);
  // The agent has these figures: they must not be reported again.
  if (stats_) stats_->Delivered(reported_);
  return err;
}

std::shared_ptr<Statistics> DefaultStatisticsHandler(service::GatewayParts& parts) {
  auto cfg = config::Get();
  return std::make_shared<Statistics>(logger::Get(), parts.catalogue(), cfg, parts.NewPurger(cfg),
                                      parts.database(), parts.stats(), parts.QueuedErrorReporter());
}

}  // namespace control
