#include "control/logging_pipe.h"

#include <mutex>
#include <utility>

#include "config/config.h"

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

void AttachLoggingPipe(logger::Log& log, std::shared_ptr<namedpipes::Conn> conn) {
  if (!conn) return log.SetWriter(nullptr);
  logger::PipeOptions options;
  options.txn = config::kTxn;
  // Called only once the connection is no longer the writer, which its owner closes next anyway:
  // closing it ends the write in flight on every transport (a deadline does not reach a waiting
  // write on the Windows fallback).
  options.release = [conn] { (void)conn->Close(); };
  logger::SetPipeWriter(log, conn, std::move(options));
}

}  // namespace control
