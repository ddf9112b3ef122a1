// The run cycle: opens the storage, starts the working tasks of one cycle, restarts them after a
// reload and winds them down when the main context is cancelled.
#include <thread>

#include "service/gateway_server.h"
#include "db/sqlite/sqlite.h"
#include "runtime/util/fault.h"
#include "wire/codes.h"

namespace service {
namespace {

using config::kTxn;

// Runs `body` as a task of `tasks` whose last step catches a fault, logs it with `code` and the
// stack trace, and releases `wg` (when given) so that nobody waits for it for ever.
void Go(util::TaskGroup& tasks, std::shared_ptr<logger::Log> log, std::string_view code,
        std::string message, std::shared_ptr<util::WaitGroup> wg, std::function<void()> body) {
  if (wg) wg->Add(1);
  tasks.Go([log = std::move(log), code = std::move(code), message = std::move(message),
            wg = std::move(wg), body = std::move(body)] {
    try {
      body();
    } catch (...) {
      log->Error(kTxn, code, message, util::FaultText(std::current_exception()),
                 util::StackTrace());
    }
    if (wg) wg->Done();
  });
}

}  // namespace

void GatewayServer::startClient(const contextutil::Context& mainCtx) {
  try {
    auto [cycleCtx, cancelCycle] = contextutil::Context::WithCancel(mainCtx);
    start(cycleCtx);
    while (true) {
      auto signal = ReloadChan->Receive(mainCtx.Token());
      if (!signal || mainCtx.Done()) break;
      Logger->Info(kTxn, "Config reloaded. Cancel older client context");
      cancelCycle();
      LocalWait->Wait();
      Logger->Info(kTxn, "Config reloaded. All event watchers stopped.");
      SetCfg(config::Get());
      std::tie(cycleCtx, cancelCycle) = contextutil::Context::WithCancel(mainCtx);
      start(cycleCtx);
      Logger->Info(kTxn, "Config reloaded. new client context started");
    }
    Logger->Info(kTxn, "Main Context has been cancelled.");
    cancelCycle();
    LocalWait->Wait();
    Logger->Info(kTxn, "Main Context has been cancelled. All event watcher stopped. Stop client");
    stopBackgroundTasks();
    if (auto p = Listener()) {
      if (auto err = p->Close()) {
        Logger->Error(kTxn, wire::kClosingListenerFailed,
                      "error occured while closing listener: %s", err);
      } else {
        Logger->Info(kTxn, "main Context has been cancelled. Closed server listener from client");
      }
    }
  } catch (...) {
    Logger->Error(kTxn, wire::kStartHTTPClientFailed,
                  "panic in startClient(),Error: %v, stack trace is %s",
                  util::FaultText(std::current_exception()), util::StackTrace());
  }
}

void GatewayServer::stopBackgroundTasks() {
  contextutil::CancelFunc stop;
  {
    std::lock_guard lock(mu_);
    stop = std::move(stopBackground_);
    stopBackground_ = nullptr;
  }
  if (stop) stop();
  // The loops see the cancellation at their next wait; waiting here keeps one of each at a time.
  backgroundWait_->Wait();
}

void GatewayServer::start(const contextutil::Context& cycleCtx) {
  // The background loops of the previous cycle stop before this cycle's start, so that exactly one
  // sync loop, serve-count updater and stale cleanup run at a time.
  stopBackgroundTasks();
  auto [bgCtx, stopBg] = contextutil::Context::WithCancel(contextutil::Context::Background());
  {
    std::lock_guard lock(mu_);
    stopBackground_ = stopBg;
  }

  // One download manager per cycle, built with the cycle's record: the HTTP server and the
  // background loops share it.
  const config::ConfigPtr cfg = config::Get();
  auto manager = Parts->NewDownloadManager(cfg);

  // Counted before the task starts: a reload that follows at once waits for this server to stop
  // before the next cycle's server takes the port. The storage comes first, in this task: a
  // database another process holds is waited for without holding up the reload loop, and nothing
  // is served or fetched before the catalogue is loaded (what was fetched meanwhile would be
  // recorded beside a catalogue still to come).
  Go(tasks_, Logger, wire::kStartServerFailed, "panic in startServer, Error: %v, stack trace is %s",
     LocalWait, [this, cycleCtx, bgCtx, cfg, manager] {
       if (auto err = infraReady(cycleCtx, bgCtx))
         Logger->Error(kTxn, wire::kInfraReadyFailed, "infraReady failed with error: %v", err);
       if (cycleCtx.Done()) return;
       startBackgroundTasks(bgCtx, cfg, manager);
       startServer(cycleCtx, cfg, manager);
     });
}

void GatewayServer::startBackgroundTasks(const contextutil::Context& bgCtx,
                                         const config::ConfigPtr& cfg,
                                         const std::shared_ptr<model::DownloadManager>& manager) {
  Go(tasks_, Logger, wire::kUpdateServeCountFailed,
     "panic in UpdatePackageServeCount, Error: %v, stack trace is %s", backgroundWait_,
     [manager, bgCtx, queue = &Parts->serveCounts()] {
       manager->UpdatePackageServeCount(*queue, bgCtx);
     });
  Go(tasks_, Logger, wire::kResumeDownloadsFailed,
     "panic in ResumeDownloads, Error: %v, stack trace is %s", nullptr,
     [manager] { manager->ResumeDownloads(); });

  Go(tasks_, Logger, wire::kScrubFailed, "panic in ScrubHostedFiles, Error: %v, stack trace is %s",
     backgroundWait_, [manager, bgCtx] { manager->ScrubHostedFiles(bgCtx); });

  auto cleanup = Parts->NewStaleCleanup(cfg);
  Go(tasks_, Logger, wire::kCleanStaleDownloadsFailed,
     "panic in CleanStaleDownloads, Error: %v, stack trace is %s", backgroundWait_,
     [cleanup, bgCtx] { cleanup->CleanStaleDownloads(bgCtx); });
}

errors::Error GatewayServer::openStorage(const contextutil::Context& cycleCtx) {
  // A file another process holds (a backup, a scanner, an admin's query) past the connection's
  // busy timeout is tried again after a pause, for as long as the cycle runs; the agent is told
  // once per wait. Any other failure is returned at once.
  bool told = false;
  for (;;) {
    errors::Error err;
    if (auto e = Parts->database()->Init()) {
      err = errors::Error::Wrap(textfmt::Sprintf("InitDB fails with Error %v", e), e);
    } else {
      Logger->Info(kTxn, "Initialize in-memory database");
      auto catalogue = Parts->catalogue();
      if (auto ce = catalogue->Init()) return textfmt::Errorf("Init fails with Error %v", ce);
      // The catalogue is loaded from the database once. At a restart the catalogue in memory is
      // the newer of the two, and downloads running across the reload keep changing it: loading
      // the database again would bring back older versions of the records they change meanwhile.
      if (Parts->CatalogueLoaded()) return {};
      if (auto le = catalogue->ReadFromLocalDB()) {
        err = errors::Error::Wrap(
            textfmt::Sprintf("Failed to load database from file with error: %v", le), le);
      } else {
        Parts->MarkCatalogueLoaded();
        // Files a previous run left in the download folder are recovered (adopted when they
        // verify) by the next ResumeDownloads, in the background, content by content; after a
        // damaged database was set aside, that is the whole catalogue.
        Parts->recovery().Owe();
        return {};
      }
    }
    if (!err.Is(sqlite::ErrBusy())) return err;
    const auto pause = std::chrono::duration_cast<std::chrono::seconds>(kStorageRetryPause).count();
    const std::string text = textfmt::Sprintf(
        "the local database is locked by another process: tried again every %d s until it is free, "
        "nothing served "
        "meanwhile; %v",
        pause, err);
    if (!told) {
      Logger->Error(kTxn, wire::kInfraReadyFailed, "infraReady failed with error: %v", text);
      Parts->Report(textfmt::Sprintf("%s : %s", wire::kInfraReadyFailed, text));
    } else {
      Logger->Debug(kTxn, "the local database is still locked: %v", err);
    }
    told = true;
    if (!cycleCtx.SleepFor(kStorageRetryPause))
      return textfmt::Errorf("the cycle ended while the local database was locked: %v", err);
  }
}

errors::Error GatewayServer::infraReady(const contextutil::Context& cycleCtx,
                                        const contextutil::Context& bgCtx) {
  Logger->Info(kTxn, "Initialize sqlite database");
  if (auto err = openStorage(cycleCtx)) return err;
  Go(tasks_, Logger, wire::kWriteToLocalDBFailed,
     "panic in WriteToLocalDB, Error: %v, stack trace is %s", backgroundWait_,
     [catalogue = Parts->catalogue(), bgCtx] { catalogue->WriteToLocalDB(bgCtx); });
  return {};
}

void GatewayServer::startServer(const contextutil::Context& cycleCtx, const config::ConfigPtr& cfg,
                                std::shared_ptr<model::DownloadManager> manager) {
  try {
    Parts->NewHTTPServer(cfg, std::move(manager))->StartHTTPServer(cycleCtx);
  } catch (...) {
    Logger->Error(kTxn, wire::kStartServerFailed,
                  "panic in startServer, Error: %v, stack trace is %s",
                  util::FaultText(std::current_exception()), util::StackTrace());
  }
}

}  // namespace service
