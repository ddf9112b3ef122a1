/*
 * Runs each function on a detached thread and keeps one process-wide count of them: Go raises it,
 * done lowers it and wakes WaitTasks at zero.
 */
#include "downloadmanager/tasks.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace downloadmanager {

namespace {

struct counter {
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
};

counter& tasks() {
  // Never destroyed: detached tasks may still end while the process exits.
  static counter* c = new counter;
  return *c;
}

void done() {
  auto& c = tasks();
  std::lock_guard lock(c.m);
  if (--c.running == 0) c.cv.notify_all();
}

}  // namespace

bool Go(std::function<void()> fn) {
  auto& c = tasks();
  {
    // Counted before the thread exists, so WaitTasks cannot see zero between Go and the task's
    // first step, and done cannot take the count below zero.
    std::lock_guard lock(c.m);
    ++c.running;
  }
  try {
    std::thread([fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
      }
      done();
    }).detach();
  } catch (const std::system_error&) {
    // No thread was started, so the count raised above is taken back here.
    done();
    return false;
  }
  return true;
}

int RunningTasks() {
  auto& c = tasks();
  std::lock_guard lock(c.m);
  return c.running;
}

bool WaitTasks(std::chrono::steady_clock::duration timeout) {
  auto& c = tasks();
  std::unique_lock lock(c.m);
  return c.cv.wait_for(lock, timeout, [&] { return c.running == 0; });
}

}  // namespace downloadmanager
