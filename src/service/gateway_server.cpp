/*
 * The accessors copy or replace a pointer under one mutex, so a listener that is swapped out lives
 * on while a caller holds its copy.
 */
#include "service/gateway_server.h"

namespace service {

config::ConfigPtr GatewayServer::GetCfg() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

void GatewayServer::SetCfg(config::ConfigPtr cfg) {
  std::lock_guard lock(mu_);
  cfg_ = std::move(cfg);
}

std::shared_ptr<namedpipes::Listener> GatewayServer::Listener() const {
  std::lock_guard lock(mu_);
  return p_;
}

void GatewayServer::SetListener(std::shared_ptr<namedpipes::Listener> l) {
  std::lock_guard lock(mu_);
  p_ = std::move(l);
}

}  // namespace service
