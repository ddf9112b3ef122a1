#include "service/exit.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "runtime/logger/logger.h"
#include "service/gateway_parts.h"

namespace service {
namespace {

constexpr auto kDownloadGrace = std::chrono::seconds(2);

}  // namespace

bool Persist(GatewayParts* parts) { return parts == nullptr || parts->Stop(kDownloadGrace); }

void PersistAndExit(GatewayParts* parts, int code) {
  Persist(parts);
  // Other tasks are still running: leave without running destructors under their feet, once the
  // log records queued so far are out.
  logger::SyncAll();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace service
