// Error reports to the agent core: one plug-in protocol request per report, sent over the
// plugin-to-agent pipe, carrying the error message record in a header (compact JSON) and in the
// body (indented JSON).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "errors/error.h"
#include "plugin/protocol/protocol.h"
#include "runtime/logger/logger.h"

namespace namedpipes {
class Conn;
}

namespace gatewayerror {

// Values every report carries (its type and code: wire/codes.h).
inline constexpr std::string_view kPluginPath = "../plugin/gateway/larkspan-gateway-plugin";
inline constexpr std::string_view kUserAgent = "longRunningPlugin";
inline constexpr std::chrono::seconds kDialTimeout{60};
inline constexpr const char* kDefaultPluginToAgentPipe = R"(\\.\pipe\GatewayToCore)";

// The process-wide name of the plugin-to-agent pipe; start-up replaces the default when the command
// line names the pipes.
void SetPluginToAgentPipe(std::string name);
std::string PluginToAgentPipe();

class GatewayError {
 public:
  GatewayError(config::ConfigPtr cfg, std::shared_ptr<logger::Log> logger)
      : Cfg(std::move(cfg)), Logger(std::move(logger)) {}
  virtual ~GatewayError() = default;

  // Sends one report with `errorText` and `transactionID` and returns the agent core's reply,
  // whatever its status. Fails with a coded error when the pipe cannot be reached
  // ("NamedPipCreationFailed"), the record cannot be serialised ("UnmarshalFailed") or the request
  // cannot be built or written ("ErrorNoResponse"); a reply that cannot be read gives the read
  // error. Logs nothing: callers decide.
  virtual errors::Result<protocol::Response> SendError(std::string_view errorText,
                                                       std::string_view transactionID) const;

  config::ConfigPtr Cfg;  // null before the first configuration load: reports then fail
  std::shared_ptr<logger::Log> Logger;
  // How long a pipe that does not exist yet is waited for, and how long the whole exchange may
  // take once connected.
  std::chrono::nanoseconds DialTimeout = kDialTimeout;
  std::chrono::nanoseconds ReplyTimeout = kDialTimeout;
  // Told of the connection of each exchange once it is made, so that its owner can end an exchange
  // the agent holds up (by closing it); empty: nobody is told.
  std::function<void(const std::shared_ptr<namedpipes::Conn>&)> Connected;
};

// A reporter holding the current configuration record and the process logger.
std::shared_ptr<GatewayError> NewErrorReporter();

// An error whose text is its code, a blank and its message; the cause is kept for Is/Unwrap.
class CodedError final : public errors::ErrorValue {
 public:
  CodedError(std::string code, std::string message, errors::Error cause)
      : code_(std::move(code)), message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Text() const override { return code_ + " " + message_; }
  const errors::Error* Cause() const override { return cause_ ? &cause_ : nullptr; }
  const std::string& Code() const { return code_; }

 private:
  std::string code_, message_;
  errors::Error cause_;
};

// A CodedError as an error value.
errors::Error NewCodedError(std::string_view code, std::string message, errors::Error cause);

}  // namespace gatewayerror
