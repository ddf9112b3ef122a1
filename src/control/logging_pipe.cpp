#include "control/logging_pipe.h"

#include <mutex>
#include <utility>

namespace control {
namespace {

struct LoggingPipeState {
  std::mutex mu;
  std::string name = kDefaultLoggingPipe;
  std::shared_ptr<namedpipes::Conn> conn;
};

LoggingPipeState& State() {
  // The logger's attachment, which lives as long as the process logger; the entry routine closes
  // the connection before it returns, and the exit after a shutdown request destroys nothing.
  static LoggingPipeState s;
  return s;
}

}  // namespace

void SetLoggingPipe(std::string name) {
  std::lock_guard lock(State().mu);
  State().name = std::move(name);
}

std::string LoggingPipe() {
  std::lock_guard lock(State().mu);
  return State().name;
}

std::shared_ptr<namedpipes::Conn> SetLoggingPipeConnection(std::shared_ptr<namedpipes::Conn> conn) {
  std::lock_guard lock(State().mu);
  return std::exchange(State().conn, std::move(conn));
}

std::shared_ptr<namedpipes::Conn> LoggingPipeConnection() {
  std::lock_guard lock(State().mu);
  return State().conn;
}

}  // namespace control
