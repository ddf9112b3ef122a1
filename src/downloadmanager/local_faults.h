// Failures of the gateway's own machine met by fetches (no space, no permission, an I/O error on
// the download volume, a folder that cannot be made): they are not the package's, so they never
// blacklist it. The agent core is told once per cause, not once per request: a cause is reported
// the first time it is met and again only after a fetch has written and hosted its file since
// (the cause had cleared). Shared by every manager of the process and by the download service,
// whose refusals for want of space are the same cause.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace downloadmanager {

class LocalFaults {
 public:
  // Attempts of one job that a local fault may end before the job gives the content back (each
  // after a pause), and the pauses: doubling from the first, never longer than the last.
  static constexpr int kAttemptsPerJob = 3;
  static constexpr std::chrono::seconds kFirstPause{10};
  static constexpr std::chrono::seconds kLongestPause{300};

  // What a local fault is, by the system's kind of it: the cause reports are counted by.
  enum class Cause { NoSpace, Permission, IO, ReadOnly, Missing, Other };
  static Cause CauseOf(const errors::Error& err);
  // The code a fault of `cause` is logged, reported and answered with.
  static std::string_view CodeOf(Cause cause);
  // The pause before the next attempt after the `n`-th local fault of a job (n from 1), never
  // shorter than `retryDelay`, the pause between attempts of a failing upstream.
  static std::chrono::seconds PauseAfter(int n, std::chrono::seconds retryDelay);

  // True when `cause` is to be reported: the first time since it was last cleared.
  bool Note(Cause cause);
  // Whether a cause of the code `code` (CodeOf) was noted and has not cleared since.
  bool Holds(std::string_view code);
  // A fetch wrote and hosted its file: every cause noted is taken to be gone.
  void Clear();

 private:
  std::mutex m_;
  std::set<Cause> noted_;
};

}  // namespace downloadmanager
