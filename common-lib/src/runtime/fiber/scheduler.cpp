#include "runtime/fiber/scheduler.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace fiber {
namespace {
thread_local Scheduler* current = nullptr;
}  // namespace

Scheduler* Current() { return current; }
void SetCurrent(Scheduler* s) { current = s; }

void Await(const std::function<void(Resume)>& start) {
  if (Scheduler* s = Current()) return s->Suspend(start);
  // A plain thread: it waits here. The state is shared with the resume, which may run on another
  // thread after this call has returned.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  start([gate] {
    {
      std::lock_guard lock(gate->m);
      gate->open = true;
    }
    gate->cv.notify_all();
  });
  std::unique_lock lock(gate->m);
  gate->cv.wait(lock, [&] { return gate->open; });
}

bool SleepFor(std::chrono::steady_clock::duration d) {
  if (Scheduler* s = Current()) return s->SleepFor(d);
  std::this_thread::sleep_for(d);
  return true;
}

}  // namespace fiber
