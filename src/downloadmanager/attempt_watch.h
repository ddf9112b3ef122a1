// When an attempt at one URL of a content is given up. A URL that keeps below a minimum rate for a
// whole window gives way while another URL of the content waits (that one is tried next, so one
// trickling or silent upstream never holds a content another upstream could deliver), and every
// attempt ends by a deadline that grows with the size the upstream announced, waiting URL or not.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "downloader/downloader.h"
#include "errors/error.h"

namespace downloadmanager {

struct AttemptLimits {
  using Clock = std::chrono::steady_clock;
  // Fewer bytes a second than this, over a whole window, give way to a waiting URL.
  std::int64_t MinRate = 4 * 1024;
  Clock::duration Window = std::chrono::seconds(30);
  // An attempt ends after DeadlineBase plus the size (announced, else what arrived so far) at
  // DeadlineRate bytes a second: hours for a large package on a slow link, never without end.
  Clock::duration DeadlineBase = std::chrono::minutes(30);
  std::int64_t DeadlineRate = 8 * 1024;

  // The limits for fetches that share a cap of `capBytesPerSecond` among at most `fetches` at once
  // (0: no cap): neither rate asks more than half of the least share a fetch is given, so a fetch
  // held back by the cap alone is never given up.
  AttemptLimits UnderCap(std::int64_t capBytesPerSecond, std::size_t fetches) const;
};

// An attempt given up for a waiting URL, and one past its deadline.
const errors::Error& ErrTooSlow();
const errors::Error& ErrPastDeadline();

// Watches one attempt. Update and Check are called from the thread the transfer runs on.
class AttemptWatch {
 public:
  using Clock = AttemptLimits::Clock;
  // `othersWait`: whether another URL of the content waits for its turn.
  AttemptWatch(AttemptLimits limits, std::function<bool()> othersWait,
               Clock::time_point start = Clock::now());

  void Update(const downloader::Progress& p) { last_ = p; }
  // Why the attempt is to be given up now (ErrTooSlow or ErrPastDeadline under its text); none
  // while it may go on.
  errors::Error Check(Clock::time_point now = Clock::now());

 private:
  AttemptLimits limits_;
  std::function<bool()> othersWait_;
  Clock::time_point start_;
  Clock::time_point windowStart_;
  std::int64_t windowBytes_ = 0;  // bytes transferred when the window started
  downloader::Progress last_;
};

}  // namespace downloadmanager
