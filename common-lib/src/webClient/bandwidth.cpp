/*
 * Spaces out received bytes by moving one shared time, next_, forward by n / rate for each
 * request. That time is the whole queue: Book returns it at once, Acquire sleeps until it, and
 * SetRate resets it and wakes the sleepers.
 */
#include "webClient/bandwidth.h"

#include <algorithm>

namespace webClient {

namespace {
constexpr std::size_t kMinPiece = 4 * 1024;
constexpr std::size_t kMaxPiece = 256 * 1024;
}  // namespace

void BandwidthCap::SetRate(std::int64_t bytesPerSecond) {
  {
    std::lock_guard l(m_);
    rate_ = std::max<std::int64_t>(bytesPerSecond, 0);
    ++generation_;
    // What was asked for at the old rate is asked for again at the new one.
    next_ = Clock::now();
  }
  changed_.notify_all();
}

std::int64_t BandwidthCap::Rate() const {
  std::lock_guard l(m_);
  return rate_;
}

std::size_t BandwidthCap::Piece() const {
  const std::int64_t rate = Rate();
  if (rate <= 0) return kMaxPiece;
  // At 1,000,000 bytes a second a piece is 100,000 bytes; at 20,000 the tenth, 2,000, is raised to
  // 4,096.
  return std::clamp(static_cast<std::size_t>(rate / 10), kMinPiece, kMaxPiece);
}

BandwidthCap::Clock::time_point BandwidthCap::Book(std::size_t n) {
  std::lock_guard l(m_);
  const auto now = Clock::now();
  if (rate_ <= 0) return now;
  if (next_ < now) next_ = now;
  // At 1,000 bytes a second, two bookings of 500 made together on an idle cap get 0.5 s and 1 s
  // from now.
  next_ += std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate_)));
  return next_;
}

std::uint64_t BandwidthCap::Generation() const {
  std::lock_guard l(m_);
  return generation_;
}

void BandwidthCap::Acquire(std::size_t n) {
  std::unique_lock l(m_);
  for (;;) {
    if (rate_ <= 0) return;
    const auto now = Clock::now();
    if (next_ < now) next_ = now;
    next_ += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate_)));
    // Copied because other callers move next_ while the wait has the mutex released.
    const auto until = next_;
    const auto gen = generation_;
    if (!changed_.wait_until(l, until, [&] { return generation_ != gen; })) return;
    // The rate changed while this waited: ask again at the new one.
  }
}

}  // namespace webClient
