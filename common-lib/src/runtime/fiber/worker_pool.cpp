#include "runtime/fiber/worker_pool.h"

#include <algorithm>
#include <system_error>

#include "platform/fiber.h"

namespace fiber {

// One job on its fiber. Its fields are touched by its worker thread only, or under the pool's lock.
struct WorkerPool::Task {
  Job job;
  Worker* home = nullptr;  // the thread it runs on, now and whenever it goes on
  std::unique_ptr<platform::Fiber> fiber;
  bool ended = false;
  std::function<void(Resume)> start;  // set by a job putting itself aside: called once it is
  bool sleeping = false;              // set by a job going to sleep until `wakeAt`
  Clock::time_point wakeAt{};
};

struct WorkerPool::Worker {
  std::condition_variable cv;
  std::deque<Task*> ready;  // its jobs that may go on
  std::multimap<Clock::time_point, Task*> sleepers;
  std::size_t tasks = 0;  // its jobs under way
};

namespace {
// The job of a pool running on this thread (its pool is fiber::Current()).
thread_local void* currentTask = nullptr;
}  // namespace

WorkerPool::WorkerPool(std::size_t threads, std::size_t fibers)
    : limit_(std::max<std::size_t>(threads, 1)), fibers_(std::max<std::size_t>(fibers, 1)) {}

WorkerPool::~WorkerPool() {
  Stop(std::chrono::hours(24 * 365));
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool WorkerPool::startThread() {
  try {
    workers_.push_back(std::make_unique<Worker>());
    Worker* w = workers_.back().get();
    threads_.emplace_back([this, w] { work(w); });
    ++alive_;
    return true;
  } catch (const std::system_error&) {
    workers_.pop_back();
    return false;
  }
}

bool WorkerPool::Submit(Job job) {
  std::unique_lock lock(m_);
  if (stopping_) return false;
  queue_.push_back(std::move(job));
  if (!waiting_.empty()) {
    // Each waiting worker is woken for one job at most.
    Worker* w = waiting_.back();
    waiting_.pop_back();
    w->cv.notify_one();
    return true;
  }
  if (threads_.size() < limit_ && !startThread() && threads_.empty()) {
    // No thread now, and none to take the job later.
    queue_.pop_back();
    return false;
  }
  return true;
}

void WorkerPool::wakeSleepers(Worker& w, Clock::time_point now) {
  while (!w.sleepers.empty() && (stopping_ || w.sleepers.begin()->first <= now)) {
    Task* t = w.sleepers.begin()->second;
    w.sleepers.erase(w.sleepers.begin());
    t->sleeping = false;
    w.ready.push_back(t);
  }
}

Resume WorkerPool::resumeOf(Task* t) {
  return [this, t] {
    std::lock_guard lock(m_);
    t->home->ready.push_back(t);
    t->home->cv.notify_one();
  };
}

void WorkerPool::work(Worker* w) {
  platform::Fiber* host = platform::Fiber::HostOfThisThread();
  std::unique_lock lock(m_);
  for (;;) {
    wakeSleepers(*w, Clock::now());
    Task* t = nullptr;
    if (!w->ready.empty()) {
      t = w->ready.front();
      w->ready.pop_front();
    } else if (!stopping_ && !queue_.empty() && underWay_ < fibers_) {
      auto task = std::make_unique<Task>();
      task->job = std::move(queue_.front());
      queue_.pop_front();
      task->home = w;
      Task* raw = task.get();
      try {
        task->fiber = platform::Fiber::New(
            [raw] {
              try {
                raw->job.run();
              } catch (...) {
              }
              raw->ended = true;
            },
            host, kFiberStack);
      } catch (...) {
        // No room for a fiber: the job is dropped as if the pool had stopped.
        Job dropped = std::move(raw->job);
        lock.unlock();
        try {
          if (dropped.dropped) dropped.dropped();
        } catch (...) {
        }
        lock.lock();
        continue;
      }
      task.release();
      ++underWay_;
      ++w->tasks;
      t = raw;
    } else if (stopping_ && w->tasks == 0) {
      break;
    } else {
      waiting_.push_back(w);
      if (w->sleepers.empty()) {
        w->cv.wait(lock);
      } else {
        w->cv.wait_until(lock, w->sleepers.begin()->first);
      }
      std::erase(waiting_, w);
      continue;
    }

    ++running_;
    lock.unlock();
    currentTask = t;
    SetCurrent(this);
    t->fiber->SwitchFrom(*host);
    SetCurrent(nullptr);
    currentTask = nullptr;
    // Back on the thread: the job ended, or put itself aside.
    if (t->start) {
      auto start = std::move(t->start);
      t->start = nullptr;
      start(resumeOf(t));
    }
    if (t->ended) {
      t->job = {};  // what the job holds is released outside the lock
      t->fiber.reset();
    }
    lock.lock();
    --running_;
    if (t->ended) {
      delete t;
      --underWay_;
      --w->tasks;
      idle_.notify_all();
    } else if (t->sleeping) {
      w->sleepers.emplace(t->wakeAt, t);
    }
  }
  --alive_;
  idle_.notify_all();
}

void WorkerPool::Suspend(const std::function<void(Resume)>& start) {
  if (Current() != this) {
    // Not a job of this pool: the thread waits (Current() is no pool of this thread's own).
    Scheduler* other = Current();
    SetCurrent(nullptr);
    Await(start);
    SetCurrent(other);
    return;
  }
  auto* t = static_cast<Task*>(currentTask);
  t->start = start;
  platform::Fiber* host = platform::Fiber::HostOfThisThread();
  host->SwitchFrom(*t->fiber);
}

bool WorkerPool::SleepFor(Clock::duration d) {
  if (Current() != this) {
    std::unique_lock lock(m_);
    return !idle_.wait_for(lock, d, [&] { return stopping_; });
  }
  auto* t = static_cast<Task*>(currentTask);
  {
    std::lock_guard lock(m_);
    if (stopping_) return false;
  }
  t->sleeping = true;
  t->wakeAt = Clock::now() + d;
  platform::Fiber* host = platform::Fiber::HostOfThisThread();
  host->SwitchFrom(*t->fiber);
  std::lock_guard lock(m_);
  return !stopping_;
}

bool WorkerPool::Stop(Clock::duration grace) {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    dropped.swap(queue_);
    for (auto& w : workers_) w->cv.notify_all();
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

bool WorkerPool::WaitIdle(Clock::duration timeout) const {
  std::unique_lock lock(m_);
  return idle_.wait_for(lock, timeout, [&] { return queue_.empty() && underWay_ == 0; });
}

std::size_t WorkerPool::Queued() const {
  std::lock_guard lock(m_);
  return queue_.size();
}

std::size_t WorkerPool::Running() const {
  std::lock_guard lock(m_);
  return running_;
}

std::size_t WorkerPool::UnderWay() const {
  std::lock_guard lock(m_);
  return underWay_;
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(m_);
  return threads_.size();
}

}  // namespace fiber
