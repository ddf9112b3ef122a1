// The soak run's upstream: serves the run's packages on 127.0.0.1 and misbehaves on purpose, per
// package and at random from a fixed seed, the way real mirrors and proxies do: connections reset
// in the middle of a body, bodies that trickle, wrong bytes, error statuses, redirects, bodies
// longer or shorter than their Content-Length. It counts every fault it injects and every GET that
// delivered a package's right bytes in full.
#pragma once

#include <boost/asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plan.h"

namespace soak {

class Upstream {
 public:
  explicit Upstream(const Plan& plan);
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  int Port() const { return port_; }
  void Stop();

  // When each full, correct GET of a package's content began and ended, by package.
  struct Fetch {
    Clock::time_point begin, end;
  };
  std::map<int, std::vector<Fetch>> GoodFetches() const;
  // Correct answers that carried the rest of a file whose first part came before (206).
  std::uint64_t ResumedFetches() const;
  std::map<std::string, std::uint64_t> FaultsInjected() const;
  std::uint64_t Requests() const { return requests_; }

 private:
  void AcceptLoop();
  void Serve(boost::asio::ip::tcp::socket& socket);
  void Count(const std::string& fault);

  const Plan& plan_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> requests_{0};
  mutable std::mutex mu_;
  std::map<int, int> gets_;  // GETs so far, by package
  std::map<int, std::vector<Fetch>> good_;
  std::uint64_t resumed_ = 0;
  std::map<std::string, std::uint64_t> faults_;
  struct Conn {
    std::shared_ptr<boost::asio::ip::tcp::socket> socket;
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::vector<Conn> conns_;  // one thread per connection
  std::thread acceptThread_;
};

}  // namespace soak
