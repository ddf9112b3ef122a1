#include "control/shutdown.h"

#include "service/exit.h"
#include "control/response.h"
#include "wire/codes.h"

namespace control {

Shutdown::Shutdown(config::ConfigPtr cfg, std::shared_ptr<logger::Log> log,
                   contextutil::CancelFunc stop, std::shared_ptr<util::WaitGroup> wg,
                   std::shared_ptr<util::WaitGroup> localwg, service::GatewayParts* parts)
    : exit([parts](int code) { service::PersistAndExit(parts, code); }),
      cfg_(std::move(cfg)),
      logger_(std::move(log)),
      stop_(std::move(stop)),
      wg_(std::move(wg)),
      localwg_(std::move(localwg)) {}

errors::Result<protocol::Response> Shutdown::Handle(const protocol::Request&) {
  logger_->Info(config::kTxn, "Received shutdown call, waiting for graceful shutdown");
  if (stop_) stop_();
  return CreateResponseBody(std::string(wire::kShutdownReply), "", "", "");
}

errors::Error Shutdown::PostRouteHook(const protocol::Request&, const protocol::Response&) {
  // Control reaches the return only when a replacement `exit` comes back.
  exit(0);
  return {};
}

}  // namespace control
