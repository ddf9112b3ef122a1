#include "downloadmanager/workers.h"

#include <algorithm>
#include <system_error>

namespace downloadmanager {

WorkerPool::WorkerPool(std::size_t workers) : limit_(std::max<std::size_t>(workers, 1)) {}

WorkerPool::~WorkerPool() {
  Stop(std::chrono::hours(24 * 365));
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool WorkerPool::Submit(Job job) {
  std::unique_lock lock(m_);
  if (stopping_) return false;
  queue_.push_back(std::move(job));
  // A worker counted as waiting may have been woken for a job queued before this one and not yet
  // taken it: only workers beyond the queued jobs are free, so a thread starts whenever the queued
  // jobs outnumber them and the limit allows.
  if (waiting_ > 0) wake_.notify_one();
  if (queue_.size() > waiting_ && threads_.size() < limit_) {
    try {
      threads_.emplace_back([this] { work(); });
      ++alive_;
    } catch (const std::system_error&) {
      // No thread now: the job waits for a worker that is running already, if any.
      if (threads_.empty()) {
        queue_.pop_back();
        return false;
      }
    }
  }
  return true;
}

void WorkerPool::work() {
  std::unique_lock lock(m_);
  for (;;) {
    ++waiting_;
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --waiting_;
    if (stopping_) break;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      job.run();
    } catch (...) {
    }
    job = {};  // what the job holds is released outside the lock
    lock.lock();
    --running_;
    idle_.notify_all();
  }
  --alive_;
  idle_.notify_all();
}

bool WorkerPool::Stop(std::chrono::steady_clock::duration grace) {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    dropped.swap(queue_);
    wake_.notify_all();
    idle_.notify_all();
  }
  for (auto& job : dropped) {
    try {
      if (job.dropped) job.dropped();
    } catch (...) {
    }
  }
  std::unique_lock lock(m_);
  const bool ended = idle_.wait_for(lock, grace, [&] { return alive_ == 0; });
  if (!ended) return false;
  std::vector<std::thread> threads;
  threads.swap(threads_);
  lock.unlock();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  return true;
}

bool WorkerPool::Stopping() const {
  std::lock_guard lock(m_);
  return stopping_;
}

bool WorkerPool::SleepFor(std::chrono::steady_clock::duration d) const {
  std::unique_lock lock(m_);
  return !idle_.wait_for(lock, d, [&] { return stopping_; });
}

bool WorkerPool::WaitIdle(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(m_);
  return idle_.wait_for(lock, timeout, [&] { return queue_.empty() && running_ == 0; });
}

std::size_t WorkerPool::Queued() const {
  std::lock_guard lock(m_);
  return queue_.size();
}

std::size_t WorkerPool::Running() const {
  std::lock_guard lock(m_);
  return running_;
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(m_);
  return threads_.size();
}

std::size_t DownloadWorkers() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(8, 4 * cores);
}

}  // namespace downloadmanager
