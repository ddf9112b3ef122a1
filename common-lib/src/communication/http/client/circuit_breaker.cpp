/*
 * Guards exchanges with a host by a breaker that refuses work after too many failures. Execute
 * looks the host up in a registry under a shared lock, then releases it before the exchange, so
 * slow requests do not block registration. The host's Breaker is asked through Allow beforehand
 * and told the outcome through Record afterwards.
 */
#include "communication/http/client/circuit_breaker.h"

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace client {
namespace {

using Clock = std::chrono::steady_clock;

// A rolling-window breaker: it opens when at least kVolume of the last kVolume exchanges were seen
// and half of them failed, refuses work for kSleepWindow, then lets one trial through; a good trial
// closes it, a bad one opens it again.
class Breaker {
 public:
  static constexpr std::size_t kVolume = 20;
  static constexpr int kErrorPercent = 50;
  static constexpr auto kSleepWindow = std::chrono::seconds(5);

  // A true answer must be followed by Record: a granted trial keeps further callers out until its
  // outcome is in.
  bool Allow() {
    std::lock_guard l(m_);
    if (!open_) return true;
    if (trial_ || Clock::now() < openedAt_ + kSleepWindow) return false;
    trial_ = true;
    return true;
  }
  void Record(bool failed) {
    std::lock_guard l(m_);
    if (trial_) {
      trial_ = false;
      if (failed) {
        openedAt_ = Clock::now();
      } else {
        open_ = false;
        // Old failures are forgotten, so 20 new outcomes are needed before it can open again.
        window_.clear();
      }
      return;
    }
    window_.push_back(failed);
    if (window_.size() > kVolume) window_.pop_front();
    std::size_t failures = 0;
    for (bool f : window_) failures += f ? 1 : 0;
    // With 20 outcomes held, 10 failures give 1000 >= 1000 and open it; 9 give 900 and do not.
    if (window_.size() >= kVolume && failures * 100 >= kVolume * kErrorPercent) {
      open_ = true;
      openedAt_ = Clock::now();
    }
  }

 private:
  std::mutex m_;
  std::deque<bool> window_;
  bool open_ = false;
  bool trial_ = false;
  Clock::time_point openedAt_{};
};

struct Entry {
  BreakerState info;
  // Shared, so an exchange under way can still record its outcome after the entry is replaced or
  // cleared.
  std::shared_ptr<Breaker> breaker = std::make_shared<Breaker>();
};

std::shared_mutex g_mu;
std::map<std::string, Entry>& Registry() {
  static std::map<std::string, Entry> r;
  return r;
}

}  // namespace

void RegisterCircuitBreaker(const std::string& host, BreakerState info) {
  std::unique_lock l(g_mu);
  Registry()[host] = Entry{std::move(info)};
}

void ResetCircuitBreakers() {
  std::unique_lock l(g_mu);
  Registry().clear();
}

errors::Error Execute(const std::string& host, const std::function<errors::Result<int>()>& exchange) {
  std::function<bool(int)> failing = [](int status) { return status >= 500; };
  std::shared_ptr<Breaker> breaker;
  {
    std::shared_lock l(g_mu);
    if (auto it = Registry().find(host); it != Registry().end() && it->second.info.enabled) {
      breaker = it->second.breaker;
      if (it->second.info.validCBError) failing = it->second.info.validCBError;
    }
  }
  if (!breaker) {
    auto r = exchange();
    return r ? errors::Error{} : r.error();
  }
  if (!breaker->Allow()) return errors::Error::New("circuit breaker is open for host " + host);
  auto r = exchange();
  // A transport error counts at once; the status test sees only real statuses.
  breaker->Record(!r || failing(*r));
  return r ? errors::Error{} : r.error();
}

}  // namespace client
