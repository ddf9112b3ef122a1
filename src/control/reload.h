// The reload request: read the configuration file again, reconfigure the logger, reattach it to the
// logging pipe and tell the run cycle to restart with the new record.
#pragma once

#include <chrono>
#include <memory>

#include "config/config.h"
#include "service/gateway_server.h"
#include "model/handler.h"
#include "runtime/logger/logger.h"

namespace control {

inline constexpr std::chrono::seconds kLoggingPipeDialTimeout{60};

class Reload final : public model::Handler {
 public:
  Reload(std::shared_ptr<service::ReloadQueue> reloadCh, std::shared_ptr<logger::Log> log,
         config::ConfigPtr cfg);

  // Answers "RELOADED" once the run cycle has been signalled. When the file cannot be loaded, its
  // download folder cannot be made or written, or the logging pipe cannot be reached
  // ("FailedCreatePipes"), answers a 500 error reply with the code "ReloadConfigFailed" and the
  // cause, and leaves the previous record, logger settings and run cycle as they were.
  errors::Result<protocol::Response> Handle(const protocol::Request& req) override;

 private:
  errors::Error apply();

  std::shared_ptr<service::ReloadQueue> reloadCh_;
  std::shared_ptr<logger::Log> logger_;
  config::ConfigPtr config_;  // the record current when the handler was built
};

// A reload handler with the process logger and the current record.
std::shared_ptr<Reload> NewReload(std::shared_ptr<service::ReloadQueue> reloadCh);

}  // namespace control
