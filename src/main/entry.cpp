#include "main/entry.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "config/config.h"
#include "gatewayerror/gatewayerror.h"
#include "service/exit.h"
#include "service/gateway_parts.h"
#include "service/gateway_server.h"
#include "control/logging_pipe.h"
#include "main/service_init.h"
#include "namedpipes/namedpipes.h"
#include "platform/descriptors.h"
#include "platform/platform.h"
#include "plugin/protocol/http/server_http.h"
#include "runtime/logger/logger.h"
#include "textfmt/textfmt.h"
#include "version/version.h"
#include "wire/codes.h"

namespace gatewaymain {
namespace {

using config::kTxn;

// Clean-up steps that run in reverse order of registration when the entry routine returns.
class Deferred {
 public:
  ~Deferred() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

logger::Config StartupLoggerConfig() {
  logger::Config c;
  c.MaxSize = 1;
  c.MaxAge = 10;
  c.ServiceName = "GATEWAY-PLUGIN";
  c.LogLevel = logger::INFO;
  return c;
}

class StdoutWriter final : public io::WriteCloser {
 public:
  errors::Result<std::size_t> Write(std::span<const char> d) override {
    const std::size_t n = std::fwrite(d.data(), 1, d.size(), stdout);
    std::fflush(stdout);
    if (n != d.size()) return errors::Fail("write to standard output failed");
    return n;
  }
  errors::Error Close() override {
    std::fflush(stdout);
    std::fclose(stdout);
    return {};
  }
};

}  // namespace

errors::Error Execute(const std::vector<std::string>& args) {
  Deferred deferred;

  // 1. Wait counters and the main context; the last clean-up cancels it and waits for the run
  // cycle.
  auto globalWait = std::make_shared<util::WaitGroup>();
  auto localWait = std::make_shared<util::WaitGroup>();
  auto [mainCtx, cancelMain] = contextutil::Context::WithCancel(contextutil::Context::Background());
  deferred.Add([cancelMain, globalWait] {
    cancelMain();
    globalWait->Wait();
  });

  // 2. The process logger, writing to its default destination until the pipe is attached.
  errors::Error createErr;
  auto log = logger::Create(StartupLoggerConfig(), createErr);
  if (createErr) {
    return gatewayerror::NewCodedError(
        wire::kLoggerInitFailed, textfmt::Sprintf("error in initializing logger %+v", createErr),
        createErr);
  }

  // The connections the download service may hold are counted against the descriptor limit: as
  // high as the system lets this process go.
  (void)platform::RaiseDescriptorLimit();

  // 3. The interrupt cancels the main context.
  auto stopNotify = platform::NotifyInterrupt([cancelMain] { cancelMain(); });
  deferred.Add(stopNotify);

  // 4-6. The names and paths from the command line.
  ServiceInit& init = GetServiceInit();
  const ProcessNames names = ApplyNameOverrides(ProcessNames{}, args);
  init.SetupOsArgs(names.ConfigFile, names.LogFile, args, 1, 2);
  gatewayerror::SetPluginToAgentPipe(names.PluginToAgentPipe);
  control::SetLoggingPipe(names.LoggingPipe);

  // 7. The configuration; without it the process ends at once.
  auto cfg = config::LoadConfig(init.GetConfigPath());
  if (!cfg) {
    log->Error(kTxn, wire::kConfigLoadFailed, "failed to load config with error: %v", cfg.error());
    logger::SyncAll();
    std::fflush(nullptr);
    std::_Exit(1);
  }

  // 8-9. The logger with the configured size, age and level.
  logger::Config updated = StartupLoggerConfig();
  updated.MaxSize = (*cfg)->MaxLogFileSizeInMB;
  updated.MaxAge = (*cfg)->OldLogFileToKeep;
  updated.LogLevel = (*cfg)->LogLevel;
  log = logger::Update(updated);
  log->Info(kTxn, "Configuration MaxAllowedSizeInMB: %d, OldDownloadsToKeepInDays : %d",
            (*cfg)->MaxAllowedSizeInMBInt, (*cfg)->OldDownloadsToKeepInDaysInt);

  // 10-11. From here on every record goes to the agent's logging pipe.
  // The agent core may create its pipes a moment after it launched the gateway: wait for it.
  auto conn = namedpipes::DialWhenPresent(*namedpipes::GetPipeClient(), names.LoggingPipe,
                                          std::chrono::seconds(60));
  if (!conn) return conn.error();
  // A reload replaces the connection; the one current at exit is the one to close.
  control::SetLoggingPipeConnection(*conn);
  deferred.Add([log, name = names.LoggingPipe] {
    auto current = control::SetLoggingPipeConnection(nullptr);
    if (!current) return;
    // The records still queued for the pipe go out before it closes.
    logger::SyncAll();
    if (auto err = current->Close()) {
      log->Error(kTxn, wire::kFailedToClosePipe,
                 "error occurred while closing pipe: %s with error: %s", name, err);
    }
  });
  control::AttachLoggingPipe(*log, *conn);

  // What the process is made of, built once: the run cycles and the control requests use it, the
  // wind-down stops it.
  service::GatewayParts parts(log, *cfg);

  // 12-13. The gateway server record, and the agent request loop in this task.
  service::GatewayServer gs;
  gs.Parts = &parts;
  gs.SetCfg(*cfg);
  gs.Logger = log;
  gs.CancelFunc = cancelMain;
  gs.GlobalWait = globalWait;
  gs.LocalWait = localWait;
  gs.PluginToAgentPipe = names.PluginToAgentPipe;
  gs.AgentToPluginPipe = names.AgentToPluginPipe;
  gs.ReloadChan = std::make_shared<service::ReloadQueue>(1);
  gs.HttpServerFactory = std::make_shared<protocol::http::ServerHTTPFactory>();
  gs.Process(mainCtx);
  // The wind-down after an interrupt: the run cycle has stopped (the first clean-up step waits for
  // it); what was queued or fetched since the last periodic sync is written before the exit.
  cancelMain();
  globalWait->Wait();
  // A fetch still running after the grace holds the parts: the process leaves as after a shutdown
  // request, without destroying them under its feet.
  if (!service::Persist(&parts)) service::PersistAndExit(&parts, 0);
  return {};
}

int Main(const std::vector<std::string>& args) {
  StdoutWriter out;
  if (auto err = version::Create(Execute, args, out)) {
    logger::Get()->Error(kTxn, wire::kAppInitFailed, "error in initializing app with error %v",
                         err);
  }
  return 0;
}

}  // namespace gatewaymain
