// The agent's end of the gateway's pipes, for tests, the soak run, benchmarks and the agentcore
// tool: it accepts every connection the gateway makes on its logging pipe and reads each on a
// thread of its own, keeping what each carried (or only handing its lines on, for long runs); it
// answers every error report with 200 (or bytes of the test's choosing, or holds it) and keeps its
// record; Control sends one request over the
// agent-to-plugin pipe. Pause stops reading the logging pipe (the pipe fills up as behind an agent
// that has stopped taking records), Resume reads on. The destructor closes the pipes and the
// connections and joins every thread; Drain lets the connections end first.
//
//   testsupport::AgentStandIn agent({.loggingPipe = logging, .errorPipe = fromPlugin});
//   ... start the gateway ...
//   EXPECT_NE(agent.All().find("started"), std::string::npos);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "namedpipes/namedpipes.h"
#include "plugin/protocol/protocol.h"

namespace testsupport {

class AgentStandIn {
 public:
  struct Options {
    std::string loggingPipe;  // served when not empty
    std::string errorPipe;    // served when not empty
    // Each whole log line (without its newline) as it arrives, on the reader thread of its
    // connection.
    std::function<void(std::string_view line)> onLogLine;
    // False: log records are read and dropped once handed to onLogLine, for runs that last hours.
    bool keepLogs = true;
    // Each error report's record as it arrives, and why a report could not be read.
    std::function<void(std::string_view record)> onReport;
    std::function<void(std::string_view why)> onUnreadableReport;
    // The bytes each report is answered with, as they are (then the connection is closed); empty:
    // a 200 that carries the report's request id.
    std::string reportReply;
    // Each report connection is accepted and held, unread, until AnswerReports, as by an agent
    // that has stopped answering.
    bool holdReports = false;
  };
  explicit AgentStandIn(Options options);
  // Only the logging pipe.
  explicit AgentStandIn(const std::string& loggingPipe) : AgentStandIn(LoggingOnly(loggingPipe)) {}
  ~AgentStandIn();
  AgentStandIn(const AgentStandIn&) = delete;
  AgentStandIn& operator=(const AgentStandIn&) = delete;

  // Whether every pipe asked for is served, and why not.
  bool Listening() const { return listenError_.empty(); }
  const std::string& ListenError() const { return listenError_; }

  // Stops accepting and waits until the writer has closed every connection and each was read to its
  // end (the gateway has ended, say), so that no record is lost; then the destructor only joins.
  void Drain();

  void Pause();
  void Resume();

  // What logging connection `i` (in the order accepted) carried so far; empty when there is none.
  std::string Text(std::size_t i) const;
  // Everything read, the connections one after the other.
  std::string All() const;
  std::size_t Connections() const;
  // Whether logging connection `i` has been closed by the writer and read to its end.
  bool Ended(std::size_t i) const;
  std::uint64_t LogLines() const { return logLines_; }

  // The record of each error report received so far, in order, and the body of each.
  std::vector<std::string> Reports() const;
  std::vector<std::string> ReportBodies() const;
  // Waits (generously) until at least `n` reports have come; false if they did not.
  bool WaitForReports(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // Report connections accepted so far, answered or held.
  int ReportConnections() const;
  // From now on held reports are read and answered.
  void AnswerReports();

  // One control request for `path` over `pipe`; nullopt when the gateway could not be reached or
  // closed the connection without a reply.
  static std::optional<protocol::Response> Control(
      const std::string& pipe, const std::string& path,
      const std::string& userAgent = "agent-stand-in",
      std::chrono::seconds dialLimit = std::chrono::seconds(30));

 private:
  static Options LoggingOnly(const std::string& pipe) {
    Options o;
    o.loggingPipe = pipe;
    return o;
  }
  // Accepts on `listener` until it is closed, handing each connection to `start` under the lock.
  void acceptAll(namedpipes::Listener& listener,
                 const std::function<void(const std::shared_ptr<namedpipes::Conn>&)>& start);
  void acceptLogs();
  void readLog(namedpipes::Conn& c, std::size_t i);
  void acceptReports();
  void serveReport(namedpipes::Conn& c);

  Options options_;
  std::string listenError_;
  std::shared_ptr<namedpipes::Listener> logListener_, reportListener_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool paused_ = false, stopping_ = false, answering_ = true;
  mutable std::condition_variable reported_;
  int reportConnections_ = 0;
  std::vector<std::shared_ptr<namedpipes::Conn>> conns_;
  std::vector<std::string> texts_;
  std::vector<bool> ended_;
  std::vector<std::string> reports_, reportBodies_;
  std::atomic<std::uint64_t> logLines_{0};
  std::thread logAccepting_, reportServing_;
  std::vector<std::thread> readers_;
};

}  // namespace testsupport
