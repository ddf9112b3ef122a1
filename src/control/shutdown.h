// The shutdown request: answer "STOP NOW", then end the process.
#pragma once

#include <functional>
#include <memory>

#include "config/config.h"
#include "contextutil/context.h"
#include "model/handler.h"
#include "runtime/logger/logger.h"
#include "runtime/util/sync.h"

namespace service {
class GatewayParts;
}

namespace control {

class Shutdown final : public model::Handler, public model::PostHandleHook {
 public:
  Shutdown(config::ConfigPtr cfg, std::shared_ptr<logger::Log> log, contextutil::CancelFunc stop,
           std::shared_ptr<util::WaitGroup> wg, std::shared_ptr<util::WaitGroup> localwg,
           service::GatewayParts* parts = nullptr);

  // Cancels the main context (the run cycle starts winding down) and answers "STOP NOW".
  errors::Result<protocol::Response> Handle(const protocol::Request& req) override;
  // Runs once the reply is written: persists what is pending and ends the process with code 0,
  // without waiting for the wind-down.
  errors::Error PostRouteHook(const protocol::Request& req,
                              const protocol::Response& resp) override;

  // How the process is ended (service::PersistAndExit with the parts); replaceable for tests.
  std::function<void(int)> exit;

 private:
  config::ConfigPtr cfg_;
  std::shared_ptr<logger::Log> logger_;
  contextutil::CancelFunc stop_;
  std::shared_ptr<util::WaitGroup> wg_;
  std::shared_ptr<util::WaitGroup> localwg_;
};

}  // namespace control
