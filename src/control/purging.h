// The purge request: one purge pass of the download directory, then "DONE" whatever its outcome.
#pragma once

#include <functional>
#include <memory>

#include "config/config.h"
#include "model/gatewaydb.h"
#include "model/handler.h"
#include "model/purging.h"
#include "runtime/logger/logger.h"

namespace service {
class GatewayParts;
}

namespace control {

class Purging final : public model::Handler {
 public:
  Purging(std::shared_ptr<logger::Log> log, std::shared_ptr<model::GatewayDb> db,
          std::shared_ptr<model::Purger> purger, config::ConfigPtr cfg);

  // Runs the purger's CleanUp and waits for it; a failure is logged ("CleanupFailed") and the reply
  // is "DONE" all the same.
  errors::Result<protocol::Response> Handle(const protocol::Request& req) override;

 private:
  std::shared_ptr<logger::Log> logger_;
  std::shared_ptr<model::GatewayDb> database_;
  std::shared_ptr<model::Purger> purger_;
  config::ConfigPtr config_;
};

// A purge handler with the process logger, the parts' local database, the current record and a new
// purger.
std::shared_ptr<Purging> NewPurging(service::GatewayParts& parts);

// Builds the purge handler for each request; replaceable.
inline std::function<std::shared_ptr<Purging>(service::GatewayParts&)> GetPurgingHandler =
    NewPurging;

}  // namespace control
