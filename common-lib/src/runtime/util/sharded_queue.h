// A queue that threads on many cores add to all the time and that one writer task drains in
// rounds (the logger's records, the endpoint statistics). Each thread adds to the slot of its own
// (util::ThreadSlots) under that slot's lock, so adding costs one lock nobody else wants and one
// atomic read; the writer task sleeps until an item wakes it, lets items gather for a moment, then
// takes every slot's content and writes it, one round after the other, so what a thread adds
// reaches the drain in the order it was added. Flush waits for a round that covers what was added
// before it, Close writes what is left and joins the writer task, and an item added after Close
// goes straight out.
//
// What the queue holds and how it is written stay with its user: `Content` is what one slot holds
// (default-constructible, with empty()), Add's `put` adds an item to it, and the drain handed to
// Start writes one round: it takes the slots' contents once with Round::Take and may keep some of
// them for the next round.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "runtime/util/sync.h"
#include "runtime/util/thread_slots.h"

namespace util {

// What adding an item asks of the writer task.
enum class Added {
  kQuietly,     // added; the writer task's next round takes it with the rest
  kWakeIfIdle,  // added; wakes the writer task if it sleeps with nothing to do
  kUrgently,    // added; wakes the writer task and cuts its gathering short
  kNoRoom,      // not added: waits until a round has taken the slots, then tries again
};

template <class Content>
class ShardedQueue {
  struct Slot {
    std::mutex mu;
    bool closed = false;  // taken by the last round: later items go straight out
    Content content;
  };

 public:
  static constexpr std::size_t kSlots = ThreadSlots<Slot>::kCount;

  // One round of the writer task, handed to the drain.
  class Round {
   public:
    // The last round, run by Close: the slots are closed once taken.
    bool Closing() const { return closing_; }
    // Calls take(i, content) for every slot under its lock, to move its content out; once a round.
    template <class Fn>
    void Take(Fn take) {
      for (std::size_t i = 0; i < kSlots; ++i) {
        Slot& s = q_.slots_[i];
        std::lock_guard hold(s.mu);
        s.closed = closing_;
        take(i, s.content);
      }
      {
        std::lock_guard lock(q_.mu_);
        ++q_.taken_;
      }
      q_.done_.notify_all();  // adders waiting for room in their slot
    }

   private:
    friend class ShardedQueue;
    Round(ShardedQueue& q, bool closing) : q_(q), closing_(closing) {}
    ShardedQueue& q_;
    const bool closing_;
  };

  // The writer task lets items gather for `gather` after the first one before it takes them; Flush,
  // Close and an urgent item cut that short. A `held` queue takes items but runs no round until
  // Release (Close still writes them).
  explicit ShardedQueue(std::chrono::milliseconds gather, bool held = false)
      : gather_(gather), held_(held) {}
  ~ShardedQueue() { Close(); }
  ShardedQueue(const ShardedQueue&) = delete;
  ShardedQueue& operator=(const ShardedQueue&) = delete;

  // Starts the writer task, which runs drain(round) for every round until Close. The drain returns
  // true when it kept some of what it took for the next round, which then comes without waiting
  // for a new item.
  template <class Drain>
  void Start(Drain drain) {
    task_ = std::thread([this, drain = std::move(drain)]() mutable { Run(drain); });
  }

  // Adds an item with put(content), called under the lock of the calling thread's slot. False
  // after Close, with put not called: the caller sends the item out itself (AfterClose).
  template <class Put>
  bool Add(Put put) {
    Slot& slot = slots_.Mine();
    for (;;) {
      {
        auto lock = LockBriefly(slot.mu);
        if (slot.closed) return false;
        const Added added = put(slot.content);
        if (added != Added::kNoRoom) {
          lock.unlock();
          // Most items cost no wake-up: the writer task is woken only when it sleeps with nothing
          // to do, or when the item is urgent.
          if (added == Added::kUrgently || (added == Added::kWakeIfIdle && idle_.load())) {
            Kick(added == Added::kUrgently);
          }
          return true;
        }
      }
      std::unique_lock lock(mu_);
      const std::uint64_t seen = taken_;
      kicked_ = urgent_ = true;
      work_.notify_one();
      done_.wait(lock, [&] { return taken_ != seen || closed_; });
    }
  }

  // For an item that Add refused: runs out() once the last round has been written, one such call
  // at a time, so that the item follows everything queued before Close.
  template <class Out>
  decltype(auto) AfterClose(Out out) {
    {
      std::unique_lock lock(mu_);
      done_.wait(lock, [&] { return closed_; });
    }
    std::lock_guard late(lateMu_);
    return out();
  }

  // Returns true once a round that began after the call has been written (or the queue has been
  // closed), or at once when nothing is queued or being written; false when `limit` passed first.
  bool Flush(std::chrono::milliseconds limit = std::chrono::milliseconds::max()) {
    if (Settled()) return true;
    std::unique_lock lock(mu_);
    const std::uint64_t wanted = begun_ + 1;
    const auto done = [&] { return written_ >= wanted || closed_; };
    ++flushing_;  // the writer task stops gathering
    kicked_ = true;
    work_.notify_one();
    bool passed = true;
    if (limit == std::chrono::milliseconds::max()) {
      done_.wait(lock, done);
    } else {
      passed = done_.wait_for(lock, limit, done);
    }
    --flushing_;
    return passed;
  }

  // Lets a held queue run its rounds.
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    work_.notify_one();
  }

  // Writes what is queued in a last round and ends the writer task. True for the call that closed
  // it.
  bool Close() {
    {
      std::lock_guard lock(mu_);
      if (closing_) return false;
      closing_ = true;
    }
    work_.notify_one();
    if (task_.joinable()) task_.join();
    return true;
  }

 private:
  template <class Drain>
  void Run(Drain& drain) {
    std::unique_lock lock(mu_);
    for (;;) {
      // Set before the slots are looked at: an item added after the look sees it and wakes us.
      idle_.store(true);
      work_.wait(lock, [&] {
        return closing_ || (!held_ && (kicked_ || flushing_ > 0 || carried_ || Queued()));
      });
      idle_.store(false);
      kicked_ = false;
      if (closing_) break;
      // A moment for a burst to gather: one wake-up and one write for many items.
      work_.wait_for(lock, gather_, [&] { return closing_ || flushing_ > 0 || urgent_; });
      urgent_ = false;
      if (closing_) break;
      RunRound(drain, lock, false);
    }
    RunRound(drain, lock, true);
    closed_ = true;
    done_.notify_all();
  }

  template <class Drain>
  void RunRound(Drain& drain, std::unique_lock<std::mutex>& lock, bool closing) {
    const std::uint64_t round = ++begun_;
    lock.unlock();
    Round r(*this, closing);
    const bool carried = drain(r);
    // Not put to sleep behind an adder's moment with the lock, so no adder pays for waking it.
    lock = LockBriefly(mu_);
    carried_ = carried;
    written_ = round;
    done_.notify_all();
  }

  // Whether any slot holds an item.
  bool Queued() {
    for (Slot& s : slots_) {
      std::lock_guard lock(s.mu);
      if (!s.content.empty()) return true;
    }
    return false;
  }

  // Nothing queued, taken or kept: what was added before has been written. The slots are looked
  // at first, so an item taken meanwhile shows as a round not yet written.
  bool Settled() {
    if (Queued()) return false;
    std::lock_guard lock(mu_);
    return !held_ && begun_ == written_ && !carried_;
  }

  void Kick(bool urgent) {
    std::lock_guard lock(mu_);
    kicked_ = true;
    urgent_ = urgent_ || urgent;
    work_.notify_one();
  }

  ThreadSlots<Slot> slots_;
  const std::chrono::milliseconds gather_;

  alignas(64) std::atomic<bool> idle_{
      false};                     // the writer task waits for items; read by every item
  std::mutex mu_;                 // the writer task's state below
  std::condition_variable work_;  // to the writer task
  std::condition_variable done_;  // to adders, Flush and AfterClose: slots taken, a round written
  bool kicked_ = false, urgent_ = false;
  bool closing_ = false, closed_ = false;
  bool held_;
  bool carried_ = false;       // the last round kept items for the next
  int flushing_ = 0;           // Flush calls waiting
  std::uint64_t begun_ = 0;    // rounds begun
  std::uint64_t written_ = 0;  // the last round written
  std::uint64_t taken_ =
      0;  // rounds that have taken the slots: an adder waiting for room waits for the next
  std::mutex lateMu_;  // items after Close go out one at a time
  std::thread task_;
};

}  // namespace util
