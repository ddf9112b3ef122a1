/*
 * Decides whether a running transfer should be abandoned, from the latest progress and the clock.
 * Manager::download passes each progress report to Update and hands Check to the downloader as its
 * GiveUp callback. Check tests the deadline first, then the rate over the current window, and an
 * empty error lets the transfer go on.
 */
#include "downloadmanager/attempt_watch.h"

#include <algorithm>
#include <utility>

#include "downloadmanager/fetch_progress.h"
#include "textfmt/textfmt.h"

namespace downloadmanager {

namespace {

std::chrono::seconds wholeSeconds(AttemptLimits::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d);
}

}  // namespace

const errors::Error& ErrTooSlow() {
  static const errors::Error e = errors::Error::New("given up for another URL of the content");
  return e;
}

const errors::Error& ErrPastDeadline() {
  static const errors::Error e = errors::Error::New("given up past the attempt's deadline");
  return e;
}

AttemptLimits AttemptLimits::UnderCap(std::int64_t capBytesPerSecond, std::size_t fetches) const {
  AttemptLimits out = *this;
  if (capBytesPerSecond <= 0) return out;
  // Half of an equal share, but at least 1, so a tiny cap never turns a rate into 0. A cap of
  // 10240 with 4 fetches gives 1280, which lowers both default rates.
  const std::int64_t floor = std::max<std::int64_t>(
      1, capBytesPerSecond / static_cast<std::int64_t>(std::max<std::size_t>(1, fetches)) / 2);
  out.MinRate = std::min(out.MinRate, floor);
  out.DeadlineRate = std::min(out.DeadlineRate, floor);
  return out;
}

AttemptWatch::AttemptWatch(AttemptLimits limits, std::function<bool()> othersWait,
                           Clock::time_point start)
    : limits_(limits), othersWait_(std::move(othersWait)), start_(start), windowStart_(start) {}

errors::Error AttemptWatch::Check(Clock::time_point now) {
  // A negative Total means no announced size; a body that outgrows its announcement counts by what
  // arrived.
  const std::int64_t size =
      last_.Total >= 0 ? std::max(last_.Total, last_.Received) : last_.Received;
  Clock::duration limit = limits_.DeadlineBase;
  // With the defaults, 80 MiB adds 10240 s to the 1800 s base. A rate of 0 adds nothing and avoids
  // dividing by zero.
  if (limits_.DeadlineRate > 0) limit += std::chrono::seconds(size / limits_.DeadlineRate);
  if (now - start_ > limit) {
    return errors::Error::Wrap(textfmt::Sprintf("given up after %s, past the deadline of %s for %s",
                                                FormatDuration(wholeSeconds(now - start_)),
                                                FormatDuration(wholeSeconds(limit)),
                                                FormatBytes(static_cast<double>(size))),
                               ErrPastDeadline());
  }
  if (limits_.Window <= Clock::duration::zero() || now - windowStart_ < limits_.Window) return {};
  const std::int64_t moved = last_.Transferred - windowBytes_;
  const auto windowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(limits_.Window).count();
  // Cross-multiplied to avoid rounding: the defaults need 122880 bytes per 30 s window.
  // othersWait_ is asked only once the window proved slow.
  if (moved * 1000 < limits_.MinRate * windowMs && othersWait_ && othersWait_()) {
    return errors::Error::Wrap(
        textfmt::Sprintf("given up for another URL of the content: %s in %s, below %s a second",
                         FormatBytes(static_cast<double>(moved)),
                         FormatDuration(wholeSeconds(limits_.Window)),
                         FormatBytes(static_cast<double>(limits_.MinRate))),
        ErrTooSlow());
  }
  // A slow window with no URL waiting also restarts here, so a URL that joins later waits for the
  // next window's end.
  windowStart_ = now;
  windowBytes_ = last_.Transferred;
  return {};
}

}  // namespace downloadmanager
