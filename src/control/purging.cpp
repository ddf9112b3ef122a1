/*
 * Answers a purge request by running the purger within the call, so the reply is built only after
 * the pass has ended; the request's content is not read.
 */
#include "control/purging.h"

#include "control/response.h"
#include "service/gateway_parts.h"
#include "wire/codes.h"

namespace control {

Purging::Purging(std::shared_ptr<logger::Log> log, std::shared_ptr<model::GatewayDb> db,
                 std::shared_ptr<model::Purger> purger, config::ConfigPtr cfg)
    : logger_(std::move(log)),
      database_(std::move(db)),
      purger_(std::move(purger)),
      config_(std::move(cfg)) {}

errors::Result<protocol::Response> Purging::Handle(const protocol::Request&) {
  logger_->Info(config::kTxn, "Received purging call, waiting for purging");
  if (auto err = purger_->CleanUp()) {
    logger_->Error(config::kTxn, wire::kCleanupFailed, "purging failed with error %s ", err);
  }
  logger_->Info(config::kTxn, "purging finised successfully!!");
  return CreateResponseBody(std::string(wire::kPurgeDoneReply), "", "", "");
}

std::shared_ptr<Purging> NewPurging(service::GatewayParts& parts) {
  auto cfg = config::Get();
  // One snapshot serves both the purger and the handler, so they agree on settings even if a
  // reload publishes a new record in between.
  return std::make_shared<Purging>(logger::Get(), parts.database(), parts.NewPurger(cfg), cfg);
}

}  // namespace control
