// A receive-rate cap shared by every transfer that holds it, so the site's link keeps room for
// other traffic however many fetches run at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace webClient {

class BandwidthCap {
 public:
  using Clock = std::chrono::steady_clock;

  // Bytes per second for all holders together; 0 or less lifts the cap. Transfers waiting now
  // continue at the new rate.
  void SetRate(std::int64_t bytesPerSecond);
  std::int64_t Rate() const;

  // Waits until `n` more bytes may be let through. Bytes are let through in the order they were
  // asked for, so transfers asking in turn share the rate evenly, and a transfer that asks for
  // less leaves the rest to the others. Time spent idle is not saved up for a burst.
  void Acquire(std::size_t n);

  // Books `n` bytes without waiting: the time at which they may be let through (now or earlier
  // when the cap is lifted), in the same order and at the same rate as Acquire. Generation() tells
  // whether the rate changed since a booking was made.
  Clock::time_point Book(std::size_t n);
  std::uint64_t Generation() const;

  // How much a transfer asks for at once: about a tenth of a second's worth at the current rate,
  // so the share of every transfer stays smooth and a new rate takes effect at once.
  std::size_t Piece() const;

 private:
  mutable std::mutex m_;
  std::condition_variable changed_;
  std::int64_t rate_ = 0;
  std::uint64_t generation_ = 0;  // changes with every SetRate
  Clock::time_point next_{};      // when the bytes asked for so far have all been let through
};

}  // namespace webClient
