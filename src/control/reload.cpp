#include "control/reload.h"

#include "exception/exception.h"
#include "gatewayerror/gatewayerror.h"
#include "control/logging_pipe.h"
#include "control/response.h"
#include "namedpipes/namedpipes.h"
#include "textfmt/textfmt.h"
#include "wire/codes.h"

namespace control {

Reload::Reload(std::shared_ptr<service::ReloadQueue> reloadCh, std::shared_ptr<logger::Log> log, config::ConfigPtr cfg)
    : reloadCh_(std::move(reloadCh)), logger_(std::move(log)), config_(std::move(cfg)) {}

namespace {

logger::Config loggerSettings(const config::Config& cfg) {
  logger::Config lc;
  lc.MaxSize = cfg.MaxLogFileSizeInMB;
  lc.MaxAge = cfg.OldLogFileToKeep;
  lc.ServiceName = std::string(config::kTxn);
  lc.LogLevel = cfg.LogLevel;
  return lc;
}

}  // namespace

errors::Result<protocol::Response> Reload::Handle(const protocol::Request&) {
  logger_->Info(config::kTxn, "received newConfig reload call");
  const config::ConfigPtr previous = config::Get();
  errors::Error err = apply();
  if (!err) {
    logger_->Info(config::kTxn, "send response after reload");
    return CreateResponseBody(std::string(wire::kReloadedReply), "", "", "");
  }
  // A failed reload is answered, so the agent core can tell it from a gateway that is gone, and
  // the gateway goes on as it was: the previous record and logger settings are put back (the
  // logger is still on its previous pipe connection).
  if (config::Get() != previous) {
    config::sConfig().ReplaceConfig(previous);
    if (previous) logger::Update(loggerSettings(*previous));
  }
  const errors::Error failure = exception::New(std::string(wire::kReloadConfigFailed), err);
  logger_->Error(config::kTxn, wire::kReloadConfigFailed, "reload of the configuration failed, the previous one stays: %v", err);
  protocol::Response resp =
      CreateResponseBody(err.Text(), previous ? previous->BrokerPath.BrokerErrorsPath : std::string(), "false", "");
  resp.SetError(500, failure);
  return resp;
}

errors::Error Reload::apply() {
  auto cfg = config::ReloadConfig();
  if (!cfg) return cfg.error();

  // Update reports no failure of its own (a log file that cannot be opened only fails later
  // writes), so "FailedToUpdateLoggerCfg" has no cause to report here.
  auto processLog = logger::Update(loggerSettings(**cfg));

  const std::string pipe = LoggingPipe();
  auto conn = namedpipes::GetPipeClient()->DialPipe(pipe, kLoggingPipeDialTimeout);
  if (!conn) {
    return gatewayerror::NewCodedError(
        wire::kFailedToCreatePipes,
        textfmt::Sprintf("failed to create named pipe: %s with error: %s", pipe, conn.error()), conn.error());
  }
  AttachLoggingPipe(*processLog, *conn);
  // The replaced connection is no longer anyone's writer; closing it keeps reloads from piling up
  // open connections to the agent.
  if (auto previous = SetLoggingPipeConnection(*conn); previous && previous != *conn) previous->Close();

  // Waits only while an earlier signal has not been taken by the run cycle.
  reloadCh_->Send(service::ReloadSignal{});
  return {};
}

std::shared_ptr<Reload> NewReload(std::shared_ptr<service::ReloadQueue> reloadCh) {
  return std::make_shared<Reload>(std::move(reloadCh), logger::Get(), config::Get());
}

}  // namespace control
