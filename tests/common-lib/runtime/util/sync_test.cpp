#include "runtime/util/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "contextutil/context.h"

namespace {

using namespace std::chrono_literals;

// A cancellation that lands at any moment of a sleeper's loop (before its wait, during it, while it
// returns) always wakes it. The standard stoppable wait of the Windows build missed such a wake-up
// within a few hundred rounds and slept on for good.
TEST(StoppableWait, CancellationAlwaysWakesTheSleeper) {
  for (int round = 0; round < 300; ++round) {
    auto [ctx, cancel] = contextutil::Context::WithCancel(contextutil::Context::Background());
    auto sleeper = std::async(std::launch::async, [ctx = ctx] {
      while (ctx.SleepFor(5ms)) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 11));
    cancel();
    if (sleeper.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "round " << round << ": the cancelled sleeper did not wake";
      std::abort();  // its thread cannot be joined
    }
  }
}

TEST(StoppableWait, ReturnsThePredicateOnEveryWayOut) {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::stop_source never;
  std::unique_lock lock(m);
  // Time-out: the predicate is false, the lock held again.
  EXPECT_FALSE(util::WaitUntil(cv, lock, never.get_token(), std::chrono::steady_clock::now() + 10ms,
                               [&] { return ready; }));
  EXPECT_TRUE(lock.owns_lock());
  // A notification with the predicate true.
  std::thread setter([&] {
    std::lock_guard g(m);
    ready = true;
    cv.notify_all();
  });
  EXPECT_TRUE(util::Wait(cv, lock, never.get_token(), [&] { return ready; }));
  lock.unlock();
  setter.join();
  // A stop requested before or during the wait ends it with the predicate's value.
  ready = false;
  lock.lock();
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(util::Wait(cv, lock, stopped.get_token(), [&] { return ready; }));
  std::stop_source later;
  std::thread stopper([&] { later.request_stop(); });
  EXPECT_FALSE(util::Wait(cv, lock, later.get_token(), [&] { return ready; }));
  EXPECT_TRUE(lock.owns_lock());
  lock.unlock();
  stopper.join();
}

}  // namespace

// The brief lock still excludes: threads that all want it at once (so that the tries run out and
// some of them block) never lose an update of a plain counter, and the hold it returns owns the
// mutex.
TEST(BriefLock, ExcludesUnderContentionAndOwnsItsHold) {
  std::mutex mu;
  long counter = 0;
  constexpr int kThreads = 4, kRounds = 20000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          const auto lock = util::LockBriefly(mu);
          const long seen = counter;
          if (i % 64 == 0) std::this_thread::yield();  // a holder that loses its core now and then
          counter = seen + 1;
        }
      });
    }
  }
  EXPECT_EQ(counter, long{kThreads} * kRounds);

  const auto lock = util::LockBriefly(mu);
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_EQ(lock.mutex(), &mu);
  EXPECT_FALSE(std::async(std::launch::async, [&] { return mu.try_lock(); }).get());
}

// Every task ends before its owner is gone, also the tasks that tasks start while the owner joins.
TEST(TaskGroup, JoinWaitsForEveryTaskAndTheTasksTheyStart) {
  std::atomic<int> ran{0};
  {
    util::TaskGroup tasks;
    for (int i = 0; i < 8; ++i) {
      tasks.Go([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tasks.Go([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          ++ran;
        });
        ++ran;
      });
    }
  }  // the destructor joins
  EXPECT_EQ(ran.load(), 16);

  // Finished tasks are joined as new ones start; Join still waits for every one.
  util::TaskGroup tasks;
  for (int i = 0; i < 50; ++i) tasks.Go([&] { ++ran; });
  tasks.Join();
  EXPECT_EQ(ran.load(), 66);
}
