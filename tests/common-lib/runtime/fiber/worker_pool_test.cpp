#include "runtime/fiber/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

template <class Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(WorkerPool, AtMostItsWorkersRunAndTheOthersWaitInTheQueue) {
  fiber::WorkerPool pool(3);
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> now{0}, most{0}, done{0};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.Submit({[&, opened] {
                               const int n = ++now;
                               for (int m = most.load();
                                    n > m && !most.compare_exchange_weak(m, n);) {
                               }
                               opened.wait();
                               --now;
                               ++done;
                             },
                             {}}));
  }
  ASSERT_TRUE(Eventually([&] { return pool.Running() == 3; }));
  EXPECT_EQ(pool.Queued(), 7u);
  EXPECT_EQ(pool.Threads(), 3u);
  EXPECT_FALSE(pool.WaitIdle(10ms));
  open.set_value();
  ASSERT_TRUE(pool.WaitIdle(60s));
  EXPECT_EQ(done.load(), 10);
  EXPECT_EQ(most.load(), 3);
  EXPECT_EQ(pool.Threads(), 3u);
}

TEST(WorkerPool, AFaultInAJobLeavesTheWorkerServing) {
  fiber::WorkerPool pool(1);
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Submit({[] { throw std::runtime_error("boom"); }, {}}));
  ASSERT_TRUE(pool.Submit({[&] { ++ran; }, {}}));
  ASSERT_TRUE(pool.WaitIdle(60s));
  EXPECT_EQ(ran.load(), 1);
}

TEST(WorkerPool, StopDropsQueuedJobsWaitsForRunningOnesAndRefusesNewOnes) {
  fiber::WorkerPool pool(1);
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<bool> started{false}, finished{false};
  std::atomic<int> ran{0}, dropped{0};
  ASSERT_TRUE(pool.Submit({[&, opened] {
                             started = true;
                             opened.wait();
                             finished = true;
                           },
                           {}}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit({[&] { ++ran; }, [&] { ++dropped; }}));
  ASSERT_TRUE(Eventually([&] { return started.load(); }));

  EXPECT_FALSE(pool.Stop(20ms));  // the running job has not ended within the grace
  EXPECT_EQ(dropped.load(), 3);
  EXPECT_TRUE(pool.Stopping());
  EXPECT_FALSE(pool.Submit({[&] { ++ran; }, [&] { ++dropped; }}));
  EXPECT_FALSE(pool.SleepFor(1h));  // returns at once once stopping

  auto stop = std::async(std::launch::async, [&] { return pool.Stop(60s); });
  open.set_value();
  EXPECT_TRUE(stop.get());
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(dropped.load(), 3);
  EXPECT_EQ(pool.Threads(), 0u);  // joined
}

// A worker counted as waiting may already be claimed by the job queued just before: a second job
// must still get a thread of its own while the pool is below its limit, not wait behind the first.
TEST(WorkerPool, ABurstOfBlockingJobsGetsAWorkerEachUpToTheLimit) {
  fiber::WorkerPool pool(4);
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(pool.Submit({[] {}, {}}));
    ASSERT_TRUE(pool.WaitIdle(60s));  // a worker waits for the next job now
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running{0};
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(pool.Submit({[&running, released] {
                                 ++running;
                                 released.wait();
                               },
                               {}}));
    }
    const bool all = Eventually([&] { return running.load() == 4; });
    release.set_value();
    ASSERT_TRUE(all) << "round " << round << ": " << running.load() << " of 4 jobs running";
    ASSERT_TRUE(pool.WaitIdle(60s));
    ASSERT_LE(pool.Threads(), 4u);
  }
}

// What a test hands out to carry waiting jobs on, from its own thread.
struct Resumes {
  std::mutex m;
  std::vector<fiber::Resume> held;
  std::size_t Count() {
    std::lock_guard lock(m);
    return held.size();
  }
  void All() {
    std::vector<fiber::Resume> out;
    {
      std::lock_guard lock(m);
      out.swap(held);
    }
    for (auto& r : out) r();
  }
};

// A job that waits gives its thread back: on one thread, two hundred jobs wait at once while
// another job runs and ends; each waiting job goes on on the thread it started on.
TEST(WorkerPool, WaitingJobsGiveTheirThreadBackAndGoOnWhereTheyStarted) {
  fiber::WorkerPool pool(1);
  Resumes resumes;
  constexpr int kWaiting = 200;
  std::atomic<int> samethread{0}, done{0};
  for (int i = 0; i < kWaiting; ++i) {
    ASSERT_TRUE(pool.Submit({[&] {
                               const auto before = std::this_thread::get_id();
                               fiber::Await([&](fiber::Resume r) {
                                 std::lock_guard lock(resumes.m);
                                 resumes.held.push_back(std::move(r));
                               });
                               if (std::this_thread::get_id() == before) ++samethread;
                               ++done;
                             },
                             {}}));
  }
  ASSERT_TRUE(Eventually([&] { return resumes.Count() == kWaiting; }));
  EXPECT_EQ(pool.UnderWay(), static_cast<std::size_t>(kWaiting));
  EXPECT_EQ(pool.Running(), 0u);
  EXPECT_FALSE(pool.WaitIdle(10ms)) << "waiting jobs are under way";

  std::promise<void> ran;
  ASSERT_TRUE(pool.Submit({[&] { ran.set_value(); }, {}}));
  EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready)
      << "a job runs while the others wait";

  std::thread other([&] { resumes.All(); });  // carried on from another thread
  other.join();
  ASSERT_TRUE(pool.WaitIdle(60s));
  EXPECT_EQ(done.load(), kWaiting);
  EXPECT_EQ(samethread.load(), kWaiting);
  EXPECT_EQ(pool.Threads(), 1u);
}

// Past its limit of jobs under way, the pool queues new ones until a waiting job ends.
TEST(WorkerPool, JobsUnderWayAreBoundedWaitingOnesIncluded) {
  fiber::WorkerPool pool(2, /*fibers=*/3);
  Resumes resumes;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Submit({[&] {
                               fiber::Await([&](fiber::Resume r) {
                                 std::lock_guard lock(resumes.m);
                                 resumes.held.push_back(std::move(r));
                               });
                               ++done;
                             },
                             {}}));
  }
  ASSERT_TRUE(Eventually([&] { return resumes.Count() == 3; }));
  EXPECT_EQ(pool.Queued(), 2u);
  EXPECT_EQ(pool.UnderWay(), 3u);
  while (done.load() < 5) {
    resumes.All();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(pool.WaitIdle(60s));
}

// A sleeping job holds no thread, and the stop wakes it at once with "stopping".
TEST(WorkerPool, ASleepingJobHoldsNoThreadAndTheStopWakesIt) {
  fiber::WorkerPool pool(1);
  std::promise<bool> slept;
  std::atomic<bool> asleep{false};
  ASSERT_TRUE(pool.Submit({[&] {
                             asleep = true;
                             slept.set_value(fiber::SleepFor(1h));
                           },
                           {}}));
  ASSERT_TRUE(Eventually([&] { return asleep.load() && pool.Running() == 0; }));
  std::promise<void> ran;
  ASSERT_TRUE(pool.Submit({[&] { ran.set_value(); }, {}}));
  EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);

  EXPECT_TRUE(pool.Stop(60s));
  auto result = slept.get_future();
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(result.get()) << "woken by the stop";

  // A short sleep of a job ends by itself, and a plain thread sleeps in place.
  fiber::WorkerPool again(1);
  std::promise<bool> shortSleep;
  ASSERT_TRUE(again.Submit({[&] { shortSleep.set_value(fiber::SleepFor(5ms)); }, {}}));
  EXPECT_TRUE(shortSleep.get_future().get());
  EXPECT_TRUE(fiber::SleepFor(1ms));
}

}  // namespace
