// Small concurrency helpers: a lock for short sections, a thread's slot number, a wait counter, an
// owner of task threads and a bounded queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace util {

// Waits on `cv` (with `lock` held) until `pred` holds, `stop` is requested or `deadline` passes,
// and returns pred() with the lock held again. It stands in for condition_variable_any's waits with
// a stop token, which can miss their wake-up in the Windows build (its thread library) and then
// wait on forever. The wake-up takes the mutex before it notifies, so it cannot fall between the
// waiter's look at the token and its wait; the waiter lets go of the mutex before the wake-up is
// dropped, so a wake-up blocked on that mutex always finishes.
template <class Pred>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               const std::stop_token& stop, std::chrono::steady_clock::time_point deadline,
               Pred pred) {
  if (pred() || stop.stop_requested()) return pred();
  std::mutex& mu = *lock.mutex();
  lock.unlock();
  {
    std::stop_callback wake(stop, [&] {
      { std::lock_guard taken(mu); }
      cv.notify_all();
    });
    lock.lock();
    while (!pred() && !stop.stop_requested()) {
      if (deadline == std::chrono::steady_clock::time_point::max()) {
        cv.wait(lock);
      } else if (cv.wait_until(lock, deadline) == std::cv_status::timeout) {
        break;
      }
    }
    lock.unlock();
  }
  lock.lock();
  return pred();
}

// The same without a deadline.
template <class Pred>
bool Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
          const std::stop_token& stop, Pred pred) {
  return WaitUntil(cv, lock, stop, std::chrono::steady_clock::time_point::max(), std::move(pred));
}

// Takes a mutex that guards a few instructions and that several threads want at the same moment
// (a log queue, the logger's state, a rate bucket). It tries for a short while before it blocks:
// a thread put to sleep on a lock held for a hundred nanoseconds costs a wait and a wake-up system
// call and a trip through the scheduler, far more than the wait itself.
[[nodiscard]] inline std::unique_lock<std::mutex> LockBriefly(std::mutex& m) {
  constexpr int kTries = 64;
  for (int i = 0; i < kTries; ++i) {
    if (m.try_lock()) return std::unique_lock(m, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();  // lets the holder's core run; no system call
#endif
  }
  return std::unique_lock(m);
}

// The number of the slot a thread uses in structures that every request touches (take it modulo
// the number of slots), handed out in turn at the thread's first use, so that threads working at
// the same time mostly use different ones. A plain integer: a thread_local with a destructor runs
// on freed storage at thread exit with the Windows tool chain.
inline std::size_t& ThreadSlotCell() {
  static std::atomic<std::size_t> next{0};
  thread_local std::size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}
inline std::size_t ThreadSlot() { return ThreadSlotCell(); }
// Gives this thread slot `n`: the threads that serve requests take 0, 1, 2 ... so that no two of
// them ever share a slot, whatever other threads were numbered in between. A thread may change its
// slot at any time: what it left in the old one stays valid.
inline void PinThreadSlot(std::size_t n) { ThreadSlotCell() = n; }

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

// Owns the threads of the tasks it starts: a finished task's thread is joined when the next task
// starts, the others by Join or the destructor, so no task outlives its owner. A task must not
// throw.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Join(); }

  template <class Fn>
  void Go(Fn fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([fn = std::move(fn), done]() mutable {
      fn();
      done->store(true);
    });
    std::lock_guard lock(m_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    tasks_.push_back({std::move(t), std::move(done)});
  }
  // Waits for every task, also those that tasks start meanwhile.
  void Join() {
    for (;;) {
      std::vector<Task> all;
      {
        std::lock_guard lock(m_);
        all.swap(tasks_);
      }
      if (all.empty()) return;
      for (auto& t : all) t.thread.join();
    }
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex m_;
  std::vector<Task> tasks_;
};

// A bounded first-in first-out queue shared by producer and consumer tasks.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  // Blocks while the queue is full; false when the channel is closed or the wait is stopped.
  bool Send(T v, std::stop_token stop = {}) {
    std::unique_lock lock(m_);
    if (!Wait(notFull_, lock, stop, [&] { return closed_ || q_.size() < capacity_; })) return false;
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
  // Blocks until a value arrives; empty when the channel is closed and drained, or the wait is
  // stopped.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::unique_lock lock(m_);
    if (!Wait(notEmpty_, lock, stop, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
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
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace util
