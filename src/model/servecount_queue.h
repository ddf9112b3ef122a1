// The serve-count queue: locations of packages handed to endpoints, on their way to the serve
// counter. Handing a serve over never blocks and never needs a task: past the queue's capacity,
// serves are merged per location into a count, so a burst costs memory per package, not per
// serve, and no serve is dropped (purging by age relies on the last-access time a serve sets).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "runtime/util/sync.h"

namespace model {

class ServeCountQueue {
 public:
  // One or more serves of the package stored at FileLocation.
  struct Serve {
    std::string FileLocation;
    std::int64_t Count = 1;
  };

  explicit ServeCountQueue(std::size_t capacity) : capacity_(capacity) {}

  // Hands a serve over; never blocks. False only when the queue is closed.
  bool Offer(std::string fileLocation) {
    std::lock_guard lock(m_);
    if (closed_) return false;
    if (q_.size() < capacity_) {
      q_.push_back(std::move(fileLocation));
    } else {
      ++merged_[std::move(fileLocation)];
    }
    ready_.notify_one();
    return true;
  }
  // Waits for serves: the queued ones first, in order, then the merged ones. Empty when the queue
  // is closed and drained, or the wait is stopped.
  std::optional<Serve> Receive(std::stop_token stop = {}) {
    std::unique_lock lock(m_);
    if (!util::Wait(ready_, lock, stop, [&] { return closed_ || !q_.empty() || !merged_.empty(); })) return std::nullopt;
    return popLocked();
  }
  std::optional<Serve> TryReceive() {
    std::lock_guard lock(m_);
    return popLocked();
  }
  void Close() {
    std::lock_guard lock(m_);
    closed_ = true;
    ready_.notify_all();
  }
  // Serves queued one by one (not counting the merged ones).
  std::size_t Size() const {
    std::lock_guard lock(m_);
    return q_.size();
  }
  // Locations whose serves were merged because the queue was full.
  std::size_t Merged() const {
    std::lock_guard lock(m_);
    return merged_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  std::optional<Serve> popLocked() {
    if (!q_.empty()) {
      Serve s{std::move(q_.front()), 1};
      q_.pop_front();
      return s;
    }
    if (merged_.empty()) return std::nullopt;
    auto node = merged_.extract(merged_.begin());
    return Serve{std::move(node.key()), node.mapped()};
  }

  const std::size_t capacity_;
  mutable std::mutex m_;
  std::condition_variable ready_;
  std::deque<std::string> q_;
  std::map<std::string, std::int64_t> merged_;
  bool closed_ = false;
};

}  // namespace model
