// The background work of the download path (upstream fetches and the purge passes that follow
// them) runs on a fixed set of worker threads fed by a queue, so a burst of requests for distinct
// packages costs queue entries rather than threads. The process's pool (service::GatewayParts)
// outlives reloads and is stopped by the process's wind-down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace downloadmanager {

class WorkerPool {
 public:
  // A job, and what to do instead when the pool is stopped before the job could run (release what
  // the job would have released).
  struct Job {
    std::function<void()> run;
    std::function<void()> dropped;
  };

  // At most `workers` jobs run at once; threads are started as the work needs them.
  explicit WorkerPool(std::size_t workers);
  // Stops the pool and joins every worker (waits for the running jobs).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; false (and nothing queued) once the pool is stopping. A fault escaping a job is
  // caught and dropped (jobs log their own faults).
  bool Submit(Job job);
  // No new jobs; queued jobs are dropped (their `dropped` runs); waits up to `grace` for the
  // running jobs, and joins the workers that have ended. True when every worker has ended.
  bool Stop(std::chrono::steady_clock::duration grace);
  bool Stopping() const;
  // Sleeps for `d`, or less when the pool is stopped meanwhile; false when stopping.
  bool SleepFor(std::chrono::steady_clock::duration d) const;
  // Waits until no job is queued or running; false when `timeout` passed first.
  bool WaitIdle(std::chrono::steady_clock::duration timeout) const;

  std::size_t Workers() const { return limit_; }
  // Jobs queued and not yet started.
  std::size_t Queued() const;
  // Jobs being run now.
  std::size_t Running() const;
  // Worker threads started so far (at most Workers()).
  std::size_t Threads() const;

 private:
  void work();

  const std::size_t limit_;
  mutable std::mutex m_;
  mutable std::condition_variable wake_;  // workers: a job or the stop
  mutable std::condition_variable idle_;  // WaitIdle, Stop: a job ended
  std::deque<Job> queue_;
  std::size_t running_ = 0;  // jobs being run
  std::size_t waiting_ = 0;  // workers waiting for a job
  std::size_t alive_ = 0;    // workers not yet returned
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Upstream fetches that may run at once in this process: four per core, at least 8 (a fetch waits
// on the network far more than it computes).
std::size_t DownloadWorkers();

}  // namespace downloadmanager
