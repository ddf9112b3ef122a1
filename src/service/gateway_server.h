// The object built at start-up that carries what the run cycle and the agent request loop share.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/config.h"
#include "contextutil/context.h"
#include "errors/error.h"
#include "namedpipes/namedpipes.h"
#include "plugin/protocol/protocol.h"
#include "runtime/logger/logger.h"
#include "model/handler.h"
#include "runtime/util/sync.h"
#include "service/gateway_parts.h"

namespace service {

// An empty signal carried by the reload queue.
struct ReloadSignal {};
using ReloadQueue = util::Channel<ReloadSignal>;

// The pause before a locked database is tried again at the start of a cycle (each try itself waits
// for the connection's busy timeout).
inline constexpr std::chrono::seconds kStorageRetryPause{2};

class GatewayServer {
 public:
  // The protocol server of the connection being handled; set by the request loop.
  std::shared_ptr<protocol::Server> server;
  std::shared_ptr<logger::Log> Logger = logger::Discard();
  contextutil::CancelFunc CancelFunc;
  std::shared_ptr<util::WaitGroup> GlobalWait;  // the run-cycle task
  std::shared_ptr<util::WaitGroup> LocalWait;   // the download-service task of the current cycle
  std::string AgentToPluginPipe;
  std::string PluginToAgentPipe;
  std::shared_ptr<ReloadQueue> ReloadChan;  // capacity 1
  std::shared_ptr<protocol::ServerFactory> HttpServerFactory;
  // What the process is made of (owned by the entry routine): the run cycle builds its parts from
  // it, the control requests use it, the exit stops it.
  GatewayParts* Parts = nullptr;
  // The body of the run-cycle task that Process starts; startClient when empty (tests put a
  // stand-in here to run the request loop without the working tasks).
  std::function<void(const contextutil::Context&)> RunCycle;
  // How long an accepted control connection may take to deliver its request: a client that sends
  // nothing, or stops half-way, must not hold the one-at-a-time loop (nor the wind-down).
  std::chrono::nanoseconds ControlReadTimeout = std::chrono::seconds(60);

  // The current configuration record; swapped by the run cycle after a reload while the request
  // loop reads it.
  config::ConfigPtr GetCfg() const;
  void SetCfg(config::ConfigPtr cfg);

  // Runs the agent request loop in the calling (main) task; returns when `mainCtx` has been
  // cancelled and the listener closed, or after a fault in the loop.
  void Process(const contextutil::Context& mainCtx);

  // The run-cycle task body (starts, restarts and winds down the working tasks).
  void startClient(const contextutil::Context& mainCtx);

  // The agent pipe listener; set by the request loop, closed by the run cycle at the end.
  std::shared_ptr<namedpipes::Listener> Listener() const;
  void SetListener(std::shared_ptr<namedpipes::Listener> l);

  // Request loop steps (exposed for tests).
  // `requestRead` (when given) runs once the request has been read, before its handler runs. With
  // `conn` (the connection `in` and `out` are), a purge request is answered by a task of its own,
  // which closes `conn` when it has replied: true then, and the caller leaves `conn` open.
  bool handleRequest(std::shared_ptr<io::Reader> in, std::shared_ptr<io::Writer> out,
                     const std::function<void()>& requestRead = {},
                     std::shared_ptr<namedpipes::Conn> conn = nullptr);
  // The handler for the request's path, built anew; fails for an absent request or unknown path.
  errors::Result<std::shared_ptr<model::Handler>> getRouteHandler(const protocol::Request* req);
  void sendErrorResponse(int status, std::optional<protocol::Response> resp,
                         const errors::Error& err);

 private:
  // Run cycle steps.
  void start(const contextutil::Context& cycleCtx);
  // Opens the storage and starts the catalogue's sync loop; waits (until the cycle ends) for a
  // database another process holds.
  errors::Error infraReady(const contextutil::Context& cycleCtx,
                           const contextutil::Context& backgroundCtx);
  errors::Error openStorage(const contextutil::Context& cycleCtx);
  // The serve-count updater, the resumption of downloads and the stale cleanup of one cycle.
  void startBackgroundTasks(const contextutil::Context& bgCtx, const config::ConfigPtr& cfg,
                            const std::shared_ptr<model::DownloadManager>& manager);
  void startServer(const contextutil::Context& cycleCtx, const config::ConfigPtr& cfg,
                   std::shared_ptr<model::DownloadManager> manager);
  // Cancels the background loops of the current cycle and waits until they have ended.
  void stopBackgroundTasks();
  // Runs the handler for the request and writes its reply through `srv`, then the after-reply step.
  void respond(protocol::Server& srv, const protocol::Request& req,
               const std::shared_ptr<model::Handler>& handler);

  mutable std::mutex mu_;
  config::ConfigPtr cfg_;
  std::shared_ptr<namedpipes::Listener> p_;
  // Stops the previous cycle's background loops at a restart, so one of each runs at a time.
  contextutil::CancelFunc stopBackground_;
  std::shared_ptr<util::WaitGroup> backgroundWait_ = std::make_shared<util::WaitGroup>();
  // Purge requests, answered beside the loop one at a time in the order they came: a purge rewrites
  // records and removes files for as long as that takes, and the agent's other requests (the
  // statistics above all) are answered meanwhile. Joined when the loop ends.
  std::mutex purgeMu_;
  util::TaskGroup purges_;
  // The run cycle and its working tasks; last, so they are joined before anything they use goes.
  util::TaskGroup tasks_;
};

}  // namespace service
