/*
 * Checks a worker pool's limit, its survival of a throwing job, its shutdown and its thread growth
 * under bursts. Jobs are held on a shared future that acts as a gate, so the pool's counters can
 * be read while the workers are known to be busy. Opening the gate lets the jobs end, and WaitIdle
 * or Stop then confirms that they did.
 */
#include "downloadmanager/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Polls every 2 ms and gives up with false after 60 s, so callers must assert the result.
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
  downloadmanager::WorkerPool pool(3);
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> now{0}, most{0}, done{0};
  for (int i = 0; i < 10; ++i) {
    // Each job holds its own copy of the shared future, while the counters are captured by
    // reference and must outlive the job.
    ASSERT_TRUE(pool.Submit({[&, opened] {
                               const int n = ++now;
                               // Raises most to n without losing a higher value from another
                               // worker. A failed exchange reloads m, so the loop ends once the
                               // stored maximum is at least n.
                               for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
                               }
                               opened.wait();
                               --now;
                               ++done;
                             },
                             {}}));
  }
  // The queue length is settled only once three jobs have been taken: 10 - 3 = 7 remain while the
  // gate is shut.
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
  downloadmanager::WorkerPool pool(1);
  std::atomic<int> ran{0};
  // With a single worker, the next job can run only if this exception is contained; one that
  // escaped a thread's function would end the process.
  ASSERT_TRUE(pool.Submit({[] { throw std::runtime_error("boom"); }, {}}));
  ASSERT_TRUE(pool.Submit({[&] { ++ran; }, {}}));
  ASSERT_TRUE(pool.WaitIdle(60s));
  EXPECT_EQ(ran.load(), 1);
}

TEST(WorkerPool, StopDropsQueuedJobsWaitsForRunningOnesAndRefusesNewOnes) {
  downloadmanager::WorkerPool pool(1);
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
  // Stop must not come before the first job has started, or that job could be dropped from the
  // queue too and finished would stay false.
  ASSERT_TRUE(Eventually([&] { return started.load(); }));

  EXPECT_FALSE(pool.Stop(20ms));  // the running job has not ended within the grace
  EXPECT_EQ(dropped.load(), 3);
  EXPECT_TRUE(pool.Stopping());
  // A refused job has neither of its callables run, which is why dropped is still 3 at the end.
  EXPECT_FALSE(pool.Submit({[&] { ++ran; }, [&] { ++dropped; }}));
  EXPECT_FALSE(pool.SleepFor(1h));  // returns at once once stopping

  // A Stop that timed out can be called again to wait longer. It runs on another thread so the
  // gate can be opened meanwhile.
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
  // The pool outlives the rounds, so later bursts meet workers left over from earlier ones;
  // repeating gives the timing many chances to vary.
  downloadmanager::WorkerPool pool(4);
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
    // Since running is never decremented and no job can pass the gate yet, 4 means that all four
    // hold a worker at once.
    const bool all = Eventually([&] { return running.load() == 4; });
    release.set_value();
    ASSERT_TRUE(all) << "round " << round << ": " << running.load() << " of 4 jobs running";
    // The jobs refer to this round's running counter, so they must end before it goes out of
    // scope.
    ASSERT_TRUE(pool.WaitIdle(60s));
    ASSERT_LE(pool.Threads(), 4u);
  }
}

}  // namespace
