#include "control/reload.h"

#include "exception/exception.h"
#include "gatewayerror/gatewayerror.h"
#include "control/logging_pipe.h"
#include "control/response.h"
#include "downloader/downloader.h"
#include "platform/cfile.h"
#include "platform/env.h"
#include "platform/os_error.h"
#include "platform/platform.h"
#include "namedpipes/namedpipes.h"
#include "textfmt/textfmt.h"
#include "wire/codes.h"

namespace control {

Reload::Reload(std::shared_ptr<service::ReloadQueue> reloadCh, std::shared_ptr<logger::Log> log,
               config::ConfigPtr cfg)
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

// The download folder of a new record is made when missing and must take a file: a folder the
// machine cannot make or write would otherwise answer every request, hosted packages' too, with a
// fetch that cannot be stored.
errors::Error usableFolder(const std::string& dir) {
  auto fail = [&dir](const errors::Error& cause) {
    return errors::Error::Wrap(
        textfmt::Sprintf("download folder %s cannot be used: %s", dir, cause.Text()), cause);
  };
  if (auto err = platform::Env::Default()->CreateDirectories(dir)) return fail(err);
  const std::string probe = platform::JoinPath(dir, downloader::NewPartialName());
  std::FILE* f = platform::OpenCFile(probe, "wb");
  if (!f) return fail(platform::PathError("open", probe, platform::LastCError()));
  const bool written = std::fputc('0', f) != EOF && std::fflush(f) == 0;
  const std::error_code writeErr = platform::LastCError();
  const bool closed = std::fclose(f) == 0;
  const std::error_code closeErr = platform::LastCError();
  (void)platform::Env::Default()->RemovePathIfExists(probe);
  if (!written) return fail(platform::PathError("write", probe, writeErr));
  if (!closed) return fail(platform::PathError("close", probe, closeErr));
  return {};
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
  logger_->Error(config::kTxn, wire::kReloadConfigFailed,
                 "reload of the configuration failed, the previous one stays: %v", err);
  protocol::Response resp = CreateResponseBody(
      err.Text(), previous ? previous->BrokerPath.BrokerErrorsPath : std::string(), "false", "");
  resp.SetError(500, failure);
  return resp;
}

errors::Error Reload::apply() {
  auto cfg = config::ReloadConfig();
  if (!cfg) return cfg.error();
  if (auto err = usableFolder((*cfg)->DownloadPath)) return err;

  // Update reports no failure of its own (a log file that cannot be opened only fails later
  // writes), so "FailedToUpdateLoggerCfg" has no cause to report here.
  auto processLog = logger::Update(loggerSettings(**cfg));

  const std::string pipe = LoggingPipe();
  auto conn = namedpipes::GetPipeClient()->DialPipe(pipe, kLoggingPipeDialTimeout);
  if (!conn) {
    return gatewayerror::NewCodedError(
        wire::kFailedToCreatePipes,
        textfmt::Sprintf("failed to create named pipe: %s with error: %s", pipe, conn.error()),
        conn.error());
  }
  AttachLoggingPipe(*processLog, *conn);
  // The replaced connection is no longer anyone's writer; closing it keeps reloads from piling up
  // open connections to the agent.
  if (auto previous = SetLoggingPipeConnection(*conn); previous && previous != *conn)
    previous->Close();

  // Waits only while an earlier signal has not been taken by the run cycle.
  reloadCh_->Send(service::ReloadSignal{});
  return {};
}

std::shared_ptr<Reload> NewReload(std::shared_ptr<service::ReloadQueue> reloadCh) {
  return std::make_shared<Reload>(std::move(reloadCh), logger::Get(), config::Get());
}

}  // namespace control
