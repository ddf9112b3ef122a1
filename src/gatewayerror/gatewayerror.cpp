/*
 * Turns an error text into a message record and sends it as one HTTP request over the
 * plugin-to-agent pipe. SendError runs in a fixed order: dial, set the deadline, build and
 * serialise the record, send, read the reply. Failures before the reply come back as a CodedError
 * that keeps the underlying cause. The only state shared between calls is the pipe name, guarded
 * by a mutex.
 */
#include "gatewayerror/gatewayerror.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "agent/err/message.h"
#include "json/json.h"
#include "namedpipes/namedpipes.h"
#include "plugin/protocol/http/client_http.h"
#include "runtime/util/redact.h"
#include "textfmt/textfmt.h"
#include "wire/codes.h"

namespace gatewayerror {
namespace {

std::mutex gPipeMu;
// Hands out a reference, so callers must hold gPipeMu while they use it. As a local static the
// name is built at first use, whatever the order in which other static objects are built.
std::string& PipeName() {
  static std::string name = kDefaultPluginToAgentPipe;
  return name;
}

template <class... A>
errors::Error Coded(std::string_view code, errors::Error cause, std::string_view format,
                    const A&... args) {
  return NewCodedError(code, textfmt::Sprintf(format, args...), std::move(cause));
}

}  // namespace

errors::Error NewCodedError(std::string_view code, std::string message, errors::Error cause) {
  return errors::Error(
      std::make_shared<CodedError>(std::string(code), std::move(message), std::move(cause)));
}

void SetPluginToAgentPipe(std::string name) {
  std::lock_guard lock(gPipeMu);
  PipeName() = std::move(name);
}

std::string PluginToAgentPipe() {
  std::lock_guard lock(gPipeMu);
  return PipeName();
}

errors::Result<protocol::Response> GatewayError::SendError(std::string_view errorText,
                                                           std::string_view transactionID) const {
  // A copy taken once per report: a later SetPluginToAgentPipe affects the next report, not this
  // one.
  const std::string pipe = PluginToAgentPipe();
  const std::string txn(transactionID);
  // A pipe not there yet (the agent core still starting) is waited for up to the dial time-out.
  auto conn = namedpipes::DialWhenPresent(*namedpipes::GetPipeClient(), pipe, DialTimeout);
  if (!conn) {
    return errors::Fail(Coded(
        wire::kNamedPipeCreationFailed, conn.error(),
        "failed to create pipe %v for transactionID: %s with error: %s:", pipe, txn, conn.error()));
  }
  // The connection ends with this call, whichever way it ends.
  struct Closer {
    std::shared_ptr<namedpipes::Conn> c;
    ~Closer() { c->Close(); }
  } closer{*conn};
  // Called before anything is written, so an owner that closes the connection here ends the
  // exchange before it starts.
  if (Connected) Connected(*conn);
  // An agent that accepts and never answers must not hold the caller for ever.
  (*conn)->SetDeadline(std::chrono::system_clock::now() + ReplyTimeout);

  agent::err::Message msg;
  msg.TimestampUTC = util::Now();
  msg.DCTimestampUTC = util::kZeroTime;
  msg.Source = kPluginPath;
  msg.Type = wire::kErrorReportType;
  msg.SubType = wire::kErrorReportCode;
  msg.ErrorCode = wire::kErrorReportCode;
  // A URL quoted in the report shows neither its password nor its query values.
  msg.ErrorTrace = util::RedactedText(errorText);
  msg.TransactionID = txn;

  const json::Value record = agent::err::ToJSON(msg);
  // A failed compact form is carried over into body, so the one check below covers both, and
  // *compact can be read after it.
  auto compact = json::Marshal(record);
  auto body = compact ? json::WriteByteStream(record) : compact;
  if (!body) {
    return errors::Fail(
        Coded(wire::kUnmarshalFailed, body.error(),
              "failed to unmarshal message: %s for transactionID: %s with error: %s:", msg, txn,
              body.error()));
  }

  protocol::Request req;
  // Without a configuration the path here and the broker path header below are left empty.
  req.Path = Cfg ? Cfg->AgentPath.Data : std::string();
  req.Headers.SetKeyValue(protocol::kHeaderUserAgent, std::string(kUserAgent));
  req.Headers.SetKeyValue(protocol::kHeaderContentType, "text/json");
  req.Headers.SetKeyValue(protocol::kHeaderPluginPath, std::string(kPluginPath));
  req.Headers.SetKeyValue(protocol::kHeaderRequestID, txn);
  req.Headers.SetKeyValue(protocol::kHeaderPlatformMessage, "true");
  req.Headers.SetKeyValue(protocol::kHeaderBrokerPath,
                          Cfg ? Cfg->BrokerPath.BrokerErrorsPath : std::string());
  req.Headers.SetKeyValue(protocol::kHeaderTaskBody, *compact);
  req.Body = std::move(*body);

  // The one connection serves as both the reading and the writing side.
  auto client = protocol::http::NewClientHTTP(*conn, *conn);
  if (auto err = client->SendRequest(req)) {
    return errors::Fail(Coded(wire::kNoResponseError, err,
                              "failed to receive any response from agent-core with error: %s",
                              err));
  }
  return client->ReceiveResponse();
}

std::shared_ptr<GatewayError> NewErrorReporter() {
  return std::make_shared<GatewayError>(config::Get(), logger::Get());
}

}  // namespace gatewayerror
