// The queue that many threads add to and one writer task drains: every item reaches the drain
// once, a thread's items in the order it added them; Flush covers what was added before it, a held
// queue writes nothing until released, a full slot makes its adder wait for a round, and Close
// writes what is left while later items go straight out.
#include "runtime/util/sharded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Items = std::vector<long>;
using Queue = util::ShardedQueue<Items>;

// Keeps every round's items; optionally holds each round at a gate until it opens.
class Drain {
 public:
  bool operator()(Queue::Round& round) {
    Items taken;
    round.Take([&](std::size_t, Items& slot) {
      taken.insert(taken.end(), slot.begin(), slot.end());
      slot.clear();
    });
    std::unique_lock lock(mu_);
    ++rounds_;
    if (round.Closing()) ++closingRounds_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    for (long v : kept_) written_.push_back(v);
    kept_.clear();
    batches_.push_back(taken.size());
    if (keepFirst_ && rounds_ == 1 && !round.Closing()) {
      kept_ = taken;
      return true;
    }
    for (long v : taken) written_.push_back(v);
    changed_.notify_all();
    return false;
  }

  void Hold() { SetOpen(false); }
  void Open() { SetOpen(true); }
  // The first round keeps what it took for the next one.
  void KeepFirst() {
    std::lock_guard lock(mu_);
    keepFirst_ = true;
  }
  void WaitRounds(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return rounds_ >= n; });
  }
  void WaitWritten(std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return written_.size() >= n; });
  }
  Items Written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  bool Has(long v) const {
    std::lock_guard lock(mu_);
    for (long w : written_) {
      if (w == v) return true;
    }
    return false;
  }
  int Rounds() const {
    std::lock_guard lock(mu_);
    return rounds_;
  }
  int ClosingRounds() const {
    std::lock_guard lock(mu_);
    return closingRounds_;
  }
  std::vector<std::size_t> Batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  void SetOpen(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    changed_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = true;
  bool keepFirst_ = false;
  int rounds_ = 0, closingRounds_ = 0;
  Items written_, kept_;
  std::vector<std::size_t> batches_;
};

// Starts `q` with `drain`, which outlives it.
void StartWith(Queue& q, Drain& drain) {
  q.Start([&drain](Queue::Round& round) { return drain(round); });
}

util::Added Append(Items& slot, long v) {
  slot.push_back(v);
  return util::Added::kWakeIfIdle;
}

TEST(ShardedQueue, ItemsFromManyThreadsReachTheDrainOnceAndInTheirOrder) {
  constexpr int kThreads = 8, kItems = 5000;
  Drain drain;
  {
    Queue q(1ms);
    StartWith(q, drain);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&q, t] {
        for (int i = 0; i < kItems; ++i) {
          const long v = static_cast<long>(t) * kItems + i;
          // Now and then quietly: the writer task finds it with the others.
          ASSERT_TRUE(q.Add([v](Items& slot) {
            slot.push_back(v);
            return v % 3 == 0 ? util::Added::kQuietly : util::Added::kWakeIfIdle;
          }));
          if (i % 997 == 0) {
            ASSERT_TRUE(q.Flush());
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(q.Flush());
    EXPECT_EQ(drain.Written().size(), static_cast<std::size_t>(kThreads * kItems));
    EXPECT_TRUE(q.Close());
  }
  EXPECT_EQ(drain.ClosingRounds(), 1);
  std::map<int, int> next;
  std::set<long> seen;
  for (long v : drain.Written()) {
    ASSERT_TRUE(seen.insert(v).second) << "item " << v << " twice";
    const int t = static_cast<int>(v / kItems);
    ASSERT_EQ(v % kItems, next[t]) << "thread " << t;
    ++next[t];
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kItems));
}

// The writer task would gather for an hour: only Flush makes it write, and each Flush sees its own
// thread's items and those of every thread added before it.
TEST(ShardedQueue, FlushCoversEverythingAddedBeforeIt) {
  Drain drain;
  Queue q(1h);
  StartWith(q, drain);
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const long v = t * 1000 + i;
        ASSERT_TRUE(q.Add([v](Items& slot) { return Append(slot, v); }));
        ASSERT_TRUE(q.Flush());
        if (!drain.Has(v)) ++missing;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(drain.Written().size(), 800u);
}

// An item added while a round is being written is not in that round: Flush waits for the next one.
TEST(ShardedQueue, FlushWaitsForItemsAddedWhileARoundIsWritten) {
  Drain drain;
  Queue q(1ms);
  StartWith(q, drain);
  drain.Hold();
  ASSERT_TRUE(q.Add([](Items& slot) { return Append(slot, 1); }));
  drain.WaitRounds(1);  // the first round holds item 1 at the gate
  ASSERT_TRUE(q.Add([](Items& slot) { return Append(slot, 2); }));
  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    EXPECT_TRUE(q.Flush());
    flushed = true;
  });
  EXPECT_FALSE(flushed.load());  // the round it waits for cannot begin while the first is held
  drain.Open();
  flusher.join();
  EXPECT_EQ(drain.Written(), (Items{1, 2}));
}

// Close writes what is queued in one last round; an item after it is refused (put not called) and
// goes out through AfterClose; Flush then returns at once.
TEST(ShardedQueue, CloseDrainsAndLaterItemsGoStraightOut) {
  Drain drain;
  Queue q(1h);  // only Close makes it write
  StartWith(q, drain);
  for (long v = 0; v < 100; ++v) ASSERT_TRUE(q.Add([v](Items& slot) { return Append(slot, v); }));
  EXPECT_TRUE(q.Close());
  EXPECT_FALSE(q.Close());
  EXPECT_EQ(drain.Rounds(), 1);
  EXPECT_EQ(drain.ClosingRounds(), 1);
  EXPECT_EQ(drain.Written().size(), 100u);
  bool put = false;
  EXPECT_FALSE(q.Add([&](Items& slot) {
    put = true;
    return Append(slot, 100);
  }));
  EXPECT_FALSE(put);
  EXPECT_EQ(q.AfterClose([] { return 42; }), 42);
  EXPECT_TRUE(q.Flush());
  EXPECT_EQ(drain.Rounds(), 1);
}

// A held queue takes items and writes none of them until released; closed while held, it still
// writes them.
TEST(ShardedQueue, AHeldQueueWritesOnlyOnceReleasedOrClosed) {
  Drain drain;
  Queue q(1ms, true);
  StartWith(q, drain);
  ASSERT_TRUE(q.Add([](Items& slot) { return Append(slot, 7); }));
  EXPECT_FALSE(q.Flush(20ms));  // a bounded Flush gives up: nothing can be written yet
  EXPECT_EQ(drain.Rounds(), 0);
  q.Release();
  EXPECT_TRUE(q.Flush());
  EXPECT_EQ(drain.Written(), Items{7});

  Drain heldDrain;
  Queue held(1ms, true);
  StartWith(held, heldDrain);
  ASSERT_TRUE(held.Add([](Items& slot) { return Append(slot, 8); }));
  EXPECT_TRUE(held.Close());
  EXPECT_EQ(heldDrain.Written(), Items{8});
  EXPECT_EQ(heldDrain.ClosingRounds(), 1);
}

// A slot that holds its bound refuses the item: the adder waits for a round to take the slot and
// tries again, so no round takes more than the bound from it and nothing is dropped.
TEST(ShardedQueue, AFullSlotMakesItsAdderWaitForARound) {
  constexpr std::size_t kBound = 3;
  Drain drain;
  Queue q(1h);  // rounds come only from full slots
  StartWith(q, drain);
  for (long v = 0; v < 50; ++v) {
    ASSERT_TRUE(q.Add([v](Items& slot) {
      if (slot.size() >= kBound) return util::Added::kNoRoom;
      slot.push_back(v);
      return slot.size() == kBound ? util::Added::kUrgently : util::Added::kQuietly;
    }));
  }
  EXPECT_TRUE(q.Close());
  Items want;
  for (long v = 0; v < 50; ++v) want.push_back(v);
  EXPECT_EQ(drain.Written(), want);
  for (std::size_t n : drain.Batches()) EXPECT_LE(n, kBound);
}

// What a round keeps back comes in a round of its own, with no new item or Flush to ask for it.
TEST(ShardedQueue, ItemsARoundKeepsComeInTheNextRoundUnasked) {
  Drain drain;
  drain.KeepFirst();
  Queue q(1ms);
  StartWith(q, drain);
  ASSERT_TRUE(q.Add([](Items& slot) { return Append(slot, 5); }));
  drain.WaitWritten(1);
  EXPECT_EQ(drain.Written(), Items{5});
  EXPECT_GE(drain.Rounds(), 2);
}

}  // namespace
