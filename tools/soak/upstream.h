// The soak run's upstream: serves the run's packages from the shared local upstream server and
// misbehaves on purpose, per package and at random from a fixed seed, the way real mirrors and
// proxies do: connections reset in the middle of a body, bodies that trickle, wrong bytes, error
// statuses, redirects, bodies longer or shorter than their Content-Length. It counts every fault
// it injects and every GET that delivered a package's right bytes in full.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "plan.h"
#include "support/upstream_server.h"

namespace soak {

class Upstream {
 public:
  explicit Upstream(const Plan& plan);
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  int Port() const { return server_.Port(); }
  void Stop() { server_.Stop(); }

  // When each full, correct GET of a package's content began and ended, by package.
  struct Fetch {
    Clock::time_point begin, end;
  };
  std::map<int, std::vector<Fetch>> GoodFetches() const;
  // Correct answers that carried the rest of a file whose first part came before (206).
  std::uint64_t ResumedFetches() const;
  std::map<std::string, std::uint64_t> FaultsInjected() const;
  std::uint64_t Requests() const { return server_.RequestCount(); }

 private:
  testsupport::Reply answer(int id, const testsupport::RecordedRequest& req);
  void count(const std::string& fault);

  const Plan& plan_;
  mutable std::mutex mu_;
  std::map<int, int> gets_;  // GETs so far, by package
  std::map<int, std::vector<Fetch>> good_;
  std::uint64_t resumed_ = 0;
  std::map<std::string, std::uint64_t> faults_;
  // Last: stopped (its threads joined) before the counts above go.
  testsupport::UpstreamServer server_{{.record = false}};
};

}  // namespace soak
