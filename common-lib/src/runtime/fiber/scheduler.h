// Waiting without holding a thread. Code that waits for something slow (an upstream transfer, a
// pause between attempts) calls Await or SleepFor: run as a job of a fiber pool (worker_pool.h),
// its fiber is put aside and the thread serves other jobs meanwhile; on a plain thread the thread
// itself waits, so the same code serves both.
#pragma once

#include <chrono>
#include <functional>

namespace fiber {

// Carries a suspended wait on; callable once, from any thread.
using Resume = std::function<void()>;

// What runs the fiber of the calling code.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Puts the calling fiber aside and calls `start` once it is, handing it what carries the fiber
  // on; returns when that has been called.
  virtual void Suspend(const std::function<void(Resume)>& start) = 0;
  // Puts the calling fiber aside for `d`; false when the scheduler began stopping first (the wait
  // then ends at once).
  virtual bool SleepFor(std::chrono::steady_clock::duration d) = 0;
};

// The scheduler of the fiber running on this thread; null on a plain thread.
Scheduler* Current();
// Set by a scheduler around the fibers it runs on this thread.
void SetCurrent(Scheduler* s);

// Calls `start` with what carries the caller on, and returns once that has been called: the
// caller's fiber is put aside meanwhile, or, on a plain thread, the thread waits.
void Await(const std::function<void(Resume)>& start);

// Waits for `d`: a fiber is put aside, a plain thread sleeps. False when the fiber's scheduler
// began stopping first.
bool SleepFor(std::chrono::steady_clock::duration d);

}  // namespace fiber
