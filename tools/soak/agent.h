// The agent core's side of a soak run: drains the gateway's logging pipe (watching for faults the
// gateway caught in itself), answers its error reports, and sends it control requests.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "namedpipes/namedpipes.h"
#include "plugin/protocol/protocol.h"

namespace soak {

class Agent {
 public:
  Agent(std::string loggingPipe, std::string errorPipe, std::string controlPipe);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // One control request; nullopt when the gateway closed the connection without a reply.
  std::optional<protocol::Response> Control(const std::string& path);

  std::uint64_t LogLines() const { return logLines_; }
  std::uint64_t ErrorReports() const { return reports_; }
  // Log lines that tell of a fault caught inside the gateway (the first few of them).
  std::vector<std::string> Faults() const;
  std::uint64_t FaultCount() const { return faultCount_; }

 private:
  void ServeLogs();
  void ServeReports();
  void Scan(std::string& pending, const char* data, std::size_t n);

  std::string controlPipe_;
  std::shared_ptr<namedpipes::Listener> logListener_, errListener_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<namedpipes::Conn>> conns_;
  std::thread logThread_, errThread_;
  std::vector<std::thread> threads_;  // one reader per logging connection
  std::vector<std::string> faults_;
  std::atomic<std::uint64_t> logLines_{0}, reports_{0}, faultCount_{0};
};

}  // namespace soak
