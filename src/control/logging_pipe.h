// The agent's logging pipe as the process knows it: its name and the connection that is the
// logger's writer. Start-up sets both; a configuration reload replaces the connection.
#pragma once

#include <memory>
#include <string>

#include "namedpipes/namedpipes.h"
#include "runtime/logger/logger.h"

namespace control {

// The process-wide name of the agent's logging pipe; start-up sets it from the command line.
inline constexpr const char* kDefaultLoggingPipe = R"(\\.\pipe\logger)";
void SetLoggingPipe(std::string name);
std::string LoggingPipe();

// The connection to the logging pipe that is the logger's writer. Start-up and every successful
// reload install theirs here; the previous one is returned so its owner can close it once it is
// no longer the logger's writer. Start-up's exit takes it out with nullptr and closes it.
std::shared_ptr<namedpipes::Conn> SetLoggingPipeConnection(std::shared_ptr<namedpipes::Conn> conn);
std::shared_ptr<namedpipes::Conn> LoggingPipeConnection();

// Makes `conn` the writer of `log`'s records such that an agent that stops reading never holds up
// a thread of the gateway: past a bound the records are dropped and counted
// (logger::SetPipeWriter), and a write the pipe holds up when the writer is replaced or stopped is
// ended by closing `conn`.
void AttachLoggingPipe(logger::Log& log, std::shared_ptr<namedpipes::Conn> conn);

}  // namespace control
