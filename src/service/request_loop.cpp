// The agent request loop: the gateway's side of the agent-to-plugin pipe. One connection at a time,
// one request per connection, the handler chosen by comparing the path with the configured control
// paths.
#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>

#include "config/pipe_config.h"
#include "exception/exception.h"
#include "gatewayerror/gatewayerror.h"
#include "service/exit.h"
#include "service/gateway_server.h"
#include "control/purging.h"
#include "control/reload.h"
#include "control/shutdown.h"
#include "control/statistics.h"
#include "runtime/util/fault.h"
#include "textfmt/textfmt.h"
#include "wire/codes.h"

namespace service {
namespace {

using config::kTxn;

// Pauses after failed accepts, so a listener that keeps failing (no descriptors left, say) is not
// retried in a tight loop that floods the log; the first retry follows almost at once.
class AcceptBackoff {
 public:
  void Failed(const contextutil::Context& ctx) {
    delay_ = delay_ == std::chrono::milliseconds::zero() ? kFirst : std::min(delay_ * 2, kMax);
    ctx.SleepFor(delay_);
  }
  void Succeeded() { delay_ = std::chrono::milliseconds::zero(); }

 private:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMax{1000};
  std::chrono::milliseconds delay_{0};
};

}  // namespace

void GatewayServer::Process(const contextutil::Context& mainCtx) {
  Logger->Info(kTxn, "starting gateway server pipe");
  auto created =
      namedpipes::GetPipeServer()->CreatePipe(AgentToPluginPipe, config::GetPipeConfig());
  if (!created) {
    Logger->Error(kTxn, wire::kNamedPipeCreationFailed,
                  "error while creating pipe %v:", created.error());
    auto sent = gatewayerror::NewErrorReporter()->SendError(created.error().Text(), kTxn);
    if (!sent)
      Logger->Error(kTxn, wire::kFailedToSendErrorToAgentCore, "failed to send error to AC: %s",
                    sent.error());
    PersistAndExit(Parts, 0);
  }
  const std::shared_ptr<namedpipes::Listener> listener = *created;
  SetListener(listener);

  // The loop's final step, on every way out (a fault included).
  auto closeListener = [&] {
    if (auto err = listener->Close()) {
      Logger->Error(kTxn, wire::kFailedToClosePipe, "error occured while closing pipe: %s", err);
    } else {
      Logger->Info(kTxn, "server listener has been closed");
    }
  };

  try {
    // The run-cycle task is counted in GlobalWait before it starts, so that start-up's wait at
    // exit can never pass before the task has registered.
    if (GlobalWait) GlobalWait->Add(1);
    tasks_.Go([this, mainCtx, run = RunCycle, wg = GlobalWait] {
      if (run) {
        run(mainCtx);
      } else {
        startClient(mainCtx);
      }
      if (wg) wg->Done();
    });

    AcceptBackoff backoff;
    while (!mainCtx.Done()) {
      auto conn = listener->Accept();
      if (!conn) {
        Logger->Info(kTxn, "error while accepting request from AC %v:", conn.error());
        backoff.Failed(mainCtx);
        continue;
      }
      backoff.Succeeded();
      const std::shared_ptr<namedpipes::Conn> c = *conn;
      c->SetReadDeadline(
          std::chrono::system_clock::now() +
          std::chrono::duration_cast<std::chrono::system_clock::duration>(ControlReadTimeout));
      // An interrupt closes the connection while its request is being read, so the wind-down is
      // never held by a client; once read, the request is handled and answered (the shutdown
      // request itself cancels the main context before its reply is written).
      std::mutex readingMu;
      bool reading = true;
      std::stop_callback closeOnStop(mainCtx.Token(), [&] {
        std::lock_guard lock(readingMu);
        if (reading) c->Close();
      });
      auto requestRead = [&] {
        std::lock_guard lock(readingMu);
        reading = false;
      };
      // A read of zero bytes waits for the first byte without taking it; end of stream means the
      // client left without asking anything.
      char none = 0;
      auto probe = c->Read(std::span<char>(&none, 0));
      bool aside = false;
      if (probe) {
        aside = handleRequest(c, c, requestRead, c);
      } else if (namedpipes::IsTimeout(probe.error())) {
        Logger->Info(kTxn, "control connection sent nothing in time; closed");
      }
      // Closing also ends the reply, which carries no length.
      if (!aside) c->Close();
    }
    Logger->Info(kTxn, "main context has been cancelled. Stop gateway server pipe");
    // A purge under way ends and answers before the wind-down writes the catalogue.
    purges_.Join();
  } catch (...) {
    const std::string fault = util::FaultText(std::current_exception());
    purges_.Join();
    closeListener();
    Logger->Error(kTxn, wire::kProcessFailed,
                  "panic in Process() with  error: %v, stack trace is %s", fault,
                  util::StackTrace());
    return;
  }
  closeListener();
}

bool GatewayServer::handleRequest(std::shared_ptr<io::Reader> in, std::shared_ptr<io::Writer> out,
                                  const std::function<void()>& requestRead,
                                  std::shared_ptr<namedpipes::Conn> conn) {
  server = HttpServerFactory->GetServer(std::move(in), std::move(out));
  auto req = server->ReceiveRequest();
  if (requestRead) requestRead();
  if (!req) {
    if (req.error().Is(errors::EndOfStream())) return false;
    const errors::Error err =
        exception::New(std::string(wire::kGatewayMessageListenerError), req.error());
    Logger->Info(kTxn, "handleRequest %s", err.Text());
    sendErrorResponse(500, std::nullopt, err);
    return false;
  }

  auto handler = getRouteHandler(&*req);
  if (!handler) {
    Logger->Error(kTxn, wire::kHandleRouteRequestError, "Failed to get request handler, Err: %v",
                  handler.error());
    return false;
  }
  if (conn && dynamic_cast<control::Purging*>(handler->get()) != nullptr) {
    // The connection's own protocol server: the member is the next connection's soon.
    purges_.Go([this, srv = server, request = std::move(*req), h = std::move(*handler), conn] {
      try {
        std::lock_guard lock(purgeMu_);
        respond(*srv, request, h);
      } catch (...) {
        Logger->Error(kTxn, wire::kProcessFailed,
                      "panic in the purge request with error: %v, stack trace is %s",
                      util::FaultText(std::current_exception()), util::StackTrace());
      }
      conn->Close();
    });
    return true;
  }
  respond(*server, *req, *handler);
  return false;
}

void GatewayServer::respond(protocol::Server& srv, const protocol::Request& req,
                            const std::shared_ptr<model::Handler>& handler) {
  auto resp = handler->Handle(req);
  if (!resp) {
    Logger->Error(kTxn, wire::kHandleRouteRequestError, "Failed to process request, Err: %v",
                  resp.error());
    return;
  }
  if (auto err = srv.SendResponse(*resp)) {
    Logger->Error(kTxn, wire::kHandleRouteRequestError,
                  "error while sending response to AC, Err: %v", err);
    return;
  }
  if (auto* hook = dynamic_cast<model::PostHandleHook*>(handler.get())) {
    if (auto err = hook->PostRouteHook(req, *resp)) {
      Logger->Error(kTxn, wire::kHandleRouteRequestError,
                    "Failed to process post route hook, Err: %v", err);
    }
  }
}

errors::Result<std::shared_ptr<model::Handler>> GatewayServer::getRouteHandler(
    const protocol::Request* req) {
  if (req == nullptr) return errors::Fail(textfmt::Errorf("invalid request, req: %v", "<nil>"));
  const config::ConfigPtr cfg = GetCfg();
  if (cfg) {
    const auto& paths = cfg->PluginPath;
    // Compared in this order, byte for byte: the first equal path wins.
    if (req->Path == paths.Shutdown) {
      return std::make_shared<control::Shutdown>(cfg, Logger, CancelFunc, GlobalWait, LocalWait,
                                                 Parts);
    }
    if (req->Path == paths.ReloadConfig) return control::NewReload(ReloadChan);
    if (Parts != nullptr) {
      if (req->Path == paths.Statistics) return control::GetStatisticsHandler(*Parts);
      if (req->Path == paths.Purging) return control::GetPurgingHandler(*Parts);
    }
  }
  return errors::Fail(textfmt::Errorf("invalid request path, path: %s", req->Path));
}

void GatewayServer::sendErrorResponse(int status, std::optional<protocol::Response> resp,
                                      const errors::Error& err) {
  protocol::Response reply = resp ? std::move(*resp) : protocol::Response{.Status = 200};
  reply.SetError(status, err);
  if (auto werr = server->SendResponse(reply)) {
    Logger->Error(kTxn, wire::kSendResponseToAgentCoreFailed, "error while sending response: %v",
                  werr);
  }
}

}  // namespace service
