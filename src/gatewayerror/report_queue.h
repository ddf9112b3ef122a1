// Error reports sent off the thread that has something to report: a download request or a fetch
// never waits for the agent to take a report. One task of the queue's own sends them one after
// the other, in the order they were posted; past a bound of reports waiting, a report is dropped
// and counted, and the count is logged once the agent takes reports again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gatewayerror/gatewayerror.h"
#include "runtime/logger/logger.h"

namespace gatewayerror {

class ReportQueue {
 public:
  // Reports waiting beyond the one being sent: an agent that takes none for a minute (the time
  // one exchange may take) costs at most this many reports' memory.
  static constexpr std::size_t kMaxWaiting = 100;
  // How long Stop lets the reports still waiting go out.
  static constexpr std::chrono::milliseconds kStopGrace{2000};

  explicit ReportQueue(std::shared_ptr<logger::Log> log, std::size_t maxWaiting = kMaxWaiting);
  ~ReportQueue();  // Stop
  ReportQueue(const ReportQueue&) = delete;
  ReportQueue& operator=(const ReportQueue&) = delete;

  // Queues one report to be sent by `sender` (a copy: the configuration of the moment); never
  // waits. After Stop, or past the bound, the report is dropped and counted.
  void Post(const GatewayError& sender, std::string text, std::string txn);
  // Lets the reports waiting go out within `grace`, then drops the rest, ends the exchange in
  // flight (a pipe that does not exist yet is still waited for up to the sender's dial time-out)
  // and joins the task. Idempotent.
  void Stop(std::chrono::milliseconds grace = kStopGrace);

  // Reports dropped so far, logged or not.
  std::uint64_t Dropped() const;

 private:
  struct Report {
    GatewayError sender;
    std::string text, txn;
  };
  void run();

  const std::shared_ptr<logger::Log> log_;
  const std::size_t maxWaiting_;

  mutable std::mutex mu_;
  std::condition_variable work_, idle_;
  std::deque<Report> waiting_;
  bool sending_ = false;
  bool stopping_ = false;
  bool cutOff_ = false;                         // past the grace: exchanges are ended at once
  std::shared_ptr<namedpipes::Conn> inFlight_;  // the exchange being sent
  std::uint64_t dropped_ = 0;                   // all dropped
  std::uint64_t unlogged_ = 0;                  // dropped and not logged yet

  std::thread task_;  // last: started once the members above are ready
};

}  // namespace gatewayerror
