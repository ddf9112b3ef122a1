// The simulated endpoints of a soak run: each one a thread that asks the gateway for packages,
// follows its redirects and fetches the files (reading some slowly, hanging up on some), and
// keeps what it received, so that the gateway's statistics can be checked against it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plan.h"

namespace soak {

// The status of a GET of `target` on 127.0.0.1:port; 0 when no answer came within `limit`.
int GetStatus(int port, const std::string& target, std::chrono::seconds limit);

// One file request as the endpoint saw it.
struct FileRequest {
  Clock::time_point sent, done;
  std::int64_t size = 0;  // the package's size
  bool answered = false;  // the status line and headers of a 200 arrived
};

struct EndpointLog {
  std::string id;
  std::int64_t bytesAnnounced = 0;  // Content-Length of every 200 file answer received
  std::vector<FileRequest> files;
};

class Endpoints {
 public:
  struct Options {
    int count = 100;
    int gatewayPort = 0;
    int upstreamPort = 0;
    std::uint64_t seed = 1;
    std::chrono::seconds answerLimit{60};
  };
  Endpoints(const Plan& plan, Options options);
  ~Endpoints();
  Endpoints(const Endpoints&) = delete;
  Endpoints& operator=(const Endpoints&) = delete;

  // Stops and joins the endpoints; their logs stay.
  void Stop();
  const std::vector<EndpointLog>& Logs() const { return logs_; }

  std::map<std::string, std::uint64_t> Counts() const;  // requests and answers by kind
  std::vector<std::string> Violations() const;          // what must never happen
  Clock::duration SlowestAnswer() const;

 private:
  void Run(int index);
  void Note(const std::string& what, std::uint64_t n = 1);
  void Violation(const std::string& what);

  const Plan& plan_;
  const Options options_;
  std::atomic<bool> stop_{false};
  std::vector<EndpointLog> logs_;  // one per endpoint, written by its thread only
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t> counts_;
  std::vector<std::string> violations_;
  Clock::duration slowest_{};
  std::vector<std::thread> threads_;
};

}  // namespace soak
