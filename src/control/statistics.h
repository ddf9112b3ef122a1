// The statistics request: hosted and blacklisted packages, the download directory's size and the
// per-endpoint statistics since the previous request; the endpoint statistics are cleared once a
// reply carrying them has been written.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "model/catalogue.h"
#include "model/gatewaydb.h"
#include "model/handler.h"
#include "model/purging.h"
#include "runtime/logger/logger.h"
#include "server/clientstats.h"
#include "server/download_service.h"

namespace service {
class GatewayParts;
}

namespace control {

class Statistics final : public model::Handler, public model::PostHandleHook {
 public:
  Statistics(std::shared_ptr<logger::Log> log, std::shared_ptr<model::Catalogue> catalogue,
             config::ConfigPtr cfg, std::shared_ptr<model::Purger> purger,
             std::shared_ptr<model::GatewayDb> db,
             std::shared_ptr<server::ClientStatsWriter> stats = nullptr,
             server::ErrorReporter report = nullptr);

  // The Statistics record as compact JSON, "Corvane-Plugin-Broker-Path" from brokerStatisticsPath,
  // "Corvane-Plugin-Persist-Data: true" and a new transaction identifier. Always answers: a part
  // that cannot be read (the packages, the folder's size, the endpoint statistics) is left out of
  // the record, logged, and reported to the agent after the reply; endpoint statistics that were
  // not read stay for the next report.
  errors::Result<protocol::Response> Handle(const protocol::Request& req) override;
  // Deletes what the reply reported of the endpoint statistics (bytes counted since stay for the
  // next report); nothing reported counts as success. A deletion that fails is handed to the
  // statistics writer, which leaves those bytes out of later reports and removes them with its next
  // write. Then sends the error reports of the parts the reply could not read.
  errors::Error PostRouteHook(const protocol::Request& req,
                              const protocol::Response& resp) override;

 private:
  errors::Error clearReported();

  std::shared_ptr<logger::Log> logger_;
  std::shared_ptr<model::Catalogue> catalogue_;
  config::ConfigPtr config_;
  std::shared_ptr<model::Purger> purger_;
  std::shared_ptr<model::GatewayDb> database_;
  std::shared_ptr<server::ClientStatsWriter>
      stats_;                                     // flushed first, so the reply counts every update
  server::ErrorReporter report_;                  // to the agent; none: failures are logged only
  std::vector<gateway::ClientDetails> reported_;  // the rows the reply carries
  std::vector<std::string> failures_;             // the error reports of the parts the reply lacks
};

// The process logger, the parts' catalogue, local database and statistics writer, the current
// record and a new purger.
std::shared_ptr<Statistics> DefaultStatisticsHandler(service::GatewayParts& parts);

// Builds the statistics handler for each request; replaceable.
inline std::function<std::shared_ptr<Statistics>(service::GatewayParts&)> GetStatisticsHandler =
    DefaultStatisticsHandler;

}  // namespace control
