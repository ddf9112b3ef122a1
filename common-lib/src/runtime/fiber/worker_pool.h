// A bounded set of worker threads fed by a queue, each job run on a fiber of its own: a job that
// waits through fiber::Await or fiber::SleepFor (an upstream transfer, a pause between attempts)
// gives its thread back to the other jobs until it can go on, so hundreds of slow transfers cost
// fibers, not threads. A job that blocks in any other way keeps its thread, as on a plain pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/fiber/scheduler.h"

namespace fiber {

class WorkerPool final : public Scheduler {
 public:
  using Clock = std::chrono::steady_clock;

  // A job, and what to do instead when the pool is stopped before the job could start (release
  // what the job would have released).
  struct Job {
    std::function<void()> run;
    std::function<void()> dropped;
  };

  // Jobs under way at once by default, put aside ones included.
  static constexpr std::size_t kDefaultFibers = 1024;
  // The stack of each job's fiber (address space reserved; pages are used as the job needs them).
  static constexpr std::size_t kFiberStack = 1 << 20;

  // At most `threads` jobs run on a thread at once (threads are started as the work needs them),
  // and at most `fibers` are under way, waiting ones included; the others wait in the queue.
  explicit WorkerPool(std::size_t threads, std::size_t fibers = kDefaultFibers);
  // Stops the pool and joins every worker (waits for the jobs under way).
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; false (and nothing queued) once the pool is stopping. A fault escaping a job is
  // caught and dropped (jobs log their own faults).
  bool Submit(Job job);
  // No new jobs; queued jobs are dropped (their `dropped` runs) and sleeping jobs woken; waits up
  // to `grace` for the jobs under way, and joins the workers that have ended. True when every
  // worker has ended.
  bool Stop(Clock::duration grace);
  bool Stopping() const;
  // Sleeps for `d`, or less when the pool is stopped meanwhile; false when stopping. A job of this
  // pool gives its thread back meanwhile.
  bool SleepFor(Clock::duration d) override;
  // Puts the calling job aside until the resume handed to `start` is called (see scheduler.h).
  void Suspend(const std::function<void(Resume)>& start) override;
  // Waits until no job is queued or under way; false when `timeout` passed first.
  bool WaitIdle(Clock::duration timeout) const;

  std::size_t Workers() const { return limit_; }
  // Jobs that may be under way at once, waiting ones included.
  std::size_t Fibers() const { return fibers_; }
  // Jobs queued and not yet started.
  std::size_t Queued() const;
  // Jobs on a thread now (not put aside).
  std::size_t Running() const;
  // Jobs started and not yet ended, put aside ones included.
  std::size_t UnderWay() const;
  // Worker threads started so far (at most Workers()).
  std::size_t Threads() const;

 private:
  struct Task;
  struct Worker;
  void work(Worker* w);
  // Moves the worker's sleepers that are due (all of them once stopping) to its ready ones.
  void wakeSleepers(Worker& w, Clock::time_point now);
  Resume resumeOf(Task* t);
  bool startThread();

  const std::size_t limit_;
  const std::size_t fibers_;
  mutable std::mutex m_;
  mutable std::condition_variable
      idle_;  // WaitIdle, Stop, plain-thread sleepers: a job ended, or the stop
  std::deque<Job> queue_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> waiting_;  // workers waiting for work, each woken at most once per wait
  std::size_t running_ = 0;       // jobs on a thread now
  std::size_t underWay_ = 0;      // jobs started and not ended
  std::size_t alive_ = 0;         // workers not yet returned
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace fiber
