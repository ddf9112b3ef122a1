#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace platform {
namespace {

// The waiting thread and the flag that ends it. The thread holds the state itself, so a caller that
// drops the stop function keeps the notification for the life of the process.
struct SignalWaiter {
  std::atomic<bool> stopped{false};
  std::once_flag stopOnce;
  std::thread thread;
};

}  // namespace

std::function<void()> NotifyInterrupt(std::function<void()> onInterrupt) {
  // Block the signals in this thread (and so in threads started later) and wait for them in a
  // dedicated thread, so that the handler may do ordinary work.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto waiter = std::make_shared<SignalWaiter>();
  waiter->thread = std::thread([set, waiter, onInterrupt = std::move(onInterrupt)] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      if (waiter->stopped.load()) return;
      onInterrupt();
    }
  });
  return [waiter] {
    std::call_once(waiter->stopOnce, [&] {
      waiter->stopped.store(true);
      // A signal sent to the waiting thread alone wakes its sigwait; the process sees nothing.
      pthread_kill(waiter->thread.native_handle(), SIGTERM);
      waiter->thread.join();
    });
  };
}

}  // namespace platform
