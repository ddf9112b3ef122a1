#include "service/exit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "cache/factory.h"
#include "config/config.h"
#include "downloadmanager/workers.h"
#include "runtime/logger/logger.h"
#include "server/clientstats.h"
#include "wire/codes.h"

namespace service {
namespace {

std::atomic<bool> catalogueLoaded{false};
constexpr auto kDownloadGrace = std::chrono::seconds(2);

}  // namespace

void MarkCatalogueLoaded() { catalogueLoaded.store(true); }
bool CatalogueLoaded() { return catalogueLoaded.load(); }

void Persist() {
  auto log = logger::Get();
  try {
    // Fetches that end within the grace are recorded as they ended; the others stay in progress
    // and are resumed at the next start. Queued ones are asked for again by their endpoints.
    downloadmanager::StopDownloads(kDownloadGrace);
    server::ClientStats().Close();
    if (!catalogueLoaded.load()) return;
    if (auto err = cache::GetCatalogue()->SyncToLocalDB()) {
      log->Error(config::kTxn, wire::kPersistBeforeExitFailed,
                 "failed to write the catalogue to the local database before exit: %v", err);
    }
  } catch (const std::exception& e) {
    log->Error(config::kTxn, wire::kPersistBeforeExitFailed, "failed to persist before exit: %s", e.what());
  } catch (...) {
    log->Error(config::kTxn, wire::kPersistBeforeExitFailed, "failed to persist before exit: unknown fault");
  }
}

void PersistAndExit(int code) {
  Persist();
  // Other tasks are still running: leave without running destructors under their feet, once the
  // log records queued so far are out.
  logger::SyncAll();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace service
