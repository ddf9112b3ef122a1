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
  static LoggingPipeState* s = new LoggingPipeState();  // never destroyed: used until the process ends
  return *s;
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
