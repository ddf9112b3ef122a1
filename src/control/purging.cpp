#include "control/purging.h"

#include "localdb/factory.h"
#include "control/response.h"
#include "purging/factory.h"

namespace control {

Purging::Purging(std::shared_ptr<logger::Log> log, std::shared_ptr<model::GatewayDb> db,
                 std::shared_ptr<model::PurgingDal> purger, config::ConfigPtr cfg)
    : logger_(std::move(log)),
      GatewayDbFactoryImpl_(std::move(db)),
      PurgingFactoryImpl_(std::move(purger)),
      Cfg_(std::move(cfg)) {}

errors::Result<protocol::Response> Purging::Handle(const protocol::Request&) {
  logger_->Info(config::kTxn, "Received purging call, waiting for purging");
  if (auto err = PurgingFactoryImpl_->CleanUp()) {
    logger_->Error(config::kTxn, "CleanupFailed", "purging failed with error %s ", err);
  }
  logger_->Info(config::kTxn, "purging finised successfully!!");
  return CreateResponseBody("DONE", "", "", "");
}

std::shared_ptr<Purging> NewPurging() {
  return std::make_shared<Purging>(logger::Get(), localdb::GetGatewayDb(), purging::GetPurgingDal(), config::Get());
}

}  // namespace control
