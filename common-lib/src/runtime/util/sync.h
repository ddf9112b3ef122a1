// Small concurrency helpers: a wait counter and a bounded queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace util {

// Counts running tasks; Wait returns once the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(m_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  int Count() const {
    std::lock_guard lock(m_);
    return count_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A bounded first-in first-out queue shared by producer and consumer tasks.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  // Blocks while the queue is full; false when the channel is closed or the wait is stopped.
  bool Send(T v, std::stop_token stop = {}) {
    std::unique_lock lock(m_);
    if (!notFull_.wait(lock, stop, [&] { return closed_ || q_.size() < capacity_; })) return false;
    if (closed_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  // Never blocks; false when full or closed.
  bool TrySend(T v) {
    std::lock_guard lock(m_);
    if (closed_ || q_.size() >= capacity_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  // Blocks until a value arrives; empty when the channel is closed and drained, or the wait is stopped.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::unique_lock lock(m_);
    if (!notEmpty_.wait(lock, stop, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
    return PopLocked();
  }
  std::optional<T> ReceiveFor(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(m_);
    if (!notEmpty_.wait_for(lock, d, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
    return PopLocked();
  }
  std::optional<T> TryReceive() {
    std::lock_guard lock(m_);
    return PopLocked();
  }
  void Close() {
    std::lock_guard lock(m_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }
  std::size_t Size() const {
    std::lock_guard lock(m_);
    return q_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex m_;
  std::condition_variable_any notEmpty_, notFull_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace util
