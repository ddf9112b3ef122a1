// The serve-count queue: locations of packages handed to endpoints, on their way to the serve
// counter. Handing a serve over never blocks and never needs a task: a serve of a package that is
// already waiting is added to its count, and past the queue's capacity (packages waiting) serves
// are merged per location too, so a burst costs memory per package, not per serve, and no serve
// is dropped (purging by age relies on the last-access time a serve sets).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/util/sync.h"

namespace servecount {

inline constexpr std::size_t kQueueCapacity = 1000;

class Queue {
 public:
  // One or more serves of the package stored at FileLocation.
  struct Serve {
    std::string FileLocation;
    std::int64_t Count = 1;
  };

  static constexpr std::chrono::milliseconds kGather{5};

  explicit Queue(std::size_t capacity) : capacity_(capacity) {}

  // Hands a serve over; never blocks. False only when the queue is closed (the location is then
  // left to the caller).
  bool Offer(std::string&& fileLocation) {
    const auto lock =
        util::LockBriefly(m_);  // every redirect takes it, often on two threads at once
    if (closed_) return false;
    // Counters park only on an empty queue: the first serve of a burst wakes them, later ones find
    // them gathering or busy and are taken when they come back.
    const bool first = q_.empty() && merged_.empty();
    if (const auto it = waiting_.find(std::string_view(fileLocation)); it != waiting_.end()) {
      // The package is already waiting: counted with it, and the text stays with the caller's
      // thread (a text freed by the counter's thread costs the allocator more on every request).
      ++it->second->Count;
    } else if (q_.size() < capacity_) {
      q_.push_back(Serve{std::move(fileLocation), 1});
      waiting_.emplace(q_.back().FileLocation, &q_.back());
    } else {
      ++merged_[std::move(fileLocation)];
    }
    if (first) ready_.notify_all();
    return true;
  }
  // Waits for serves and takes every one there is, merged per location in the order first offered
  // (the queued ones, then the merged ones). Once the first serve of a burst has arrived it gathers
  // for `gather` (a plain pause: a full queue merges serves instead of waiting, so nothing needs
  // to cut it short), so a busy gateway wakes the counter once per burst rather than once per
  // redirect. Empty when the queue is closed and drained, or the wait is stopped.
  std::vector<Serve> ReceiveAll(std::stop_token stop = {},
                                std::chrono::milliseconds gather = kGather) {
    std::unique_lock lock(m_);
    for (;;) {
      const bool any = util::Wait(ready_, lock, stop,
                                  [&] { return closed_ || !q_.empty() || !merged_.empty(); });
      if (!any) return {};
      if (!closed_ && gather.count() > 0) {
        lock.unlock();
        std::this_thread::sleep_for(gather);
        lock.lock();
      }
      if (!q_.empty() || !merged_.empty()) break;
      if (closed_ || stop.stop_requested()) return {};
      // Another counter took the burst while this one gathered: an empty answer would read as
      // closed and end this counter, so wait for the next serve instead.
    }
    std::vector<Serve> out;
    std::unordered_map<std::string_view, std::size_t> at;  // location -> index in out
    auto add = [&](std::string&& loc, std::int64_t n) {
      if (auto it = at.find(loc); it != at.end()) {
        out[it->second].Count += n;
        return;
      }
      out.push_back(Serve{std::move(loc), n});
      at.emplace(out.back().FileLocation, out.size() - 1);
    };
    out.reserve(q_.size() + merged_.size());  // no reallocation: the index points into the texts
    waiting_.clear();
    for (auto& serve : q_) add(std::move(serve.FileLocation), serve.Count);
    q_.clear();
    while (!merged_.empty()) {
      auto node = merged_.extract(merged_.begin());
      add(std::move(node.key()), node.mapped());
    }
    return out;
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
  // Packages waiting in the queue (not counting those merged past its capacity).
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
      waiting_.erase(q_.front().FileLocation);
      Serve s = std::move(q_.front());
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
  std::deque<Serve> q_;  // in the order first offered; a deque keeps its elements in place
  std::unordered_map<std::string_view, Serve*> waiting_;  // the entry of each location in q_
  std::map<std::string, std::int64_t> merged_;
  bool closed_ = false;
};

}  // namespace servecount
