// Stackful fibers: a piece of work with a stack of its own that can stop in the middle (waiting for
// a transfer, a timer) and give its thread back, to be carried on later on the same thread. A
// thread that runs fibers first becomes a fiber host; fibers are switched to and from explicitly,
// never by the system.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace platform {

class Fiber {
 public:
  // The calling thread's own context, for switching back to it. Call once per thread, before any
  // fiber is run on it; the thread stays a host until it ends.
  static Fiber* HostOfThisThread();

  // A fiber that runs `body` once when first switched to, on a stack of `stackBytes` (reserved
  // address space; only what is used is committed). `body` must not let an exception out; when it
  // returns, the fiber switches back to `returnTo` and must not be switched to again.
  static std::unique_ptr<Fiber> New(std::function<void()> body, Fiber* returnTo,
                                    std::size_t stackBytes);

  virtual ~Fiber() = default;

  // Suspends `from` (the fiber running on this thread now) and runs this one until it switches
  // back. Fibers never move between threads: a fiber is only switched to on the thread it first
  // ran on.
  virtual void SwitchFrom(Fiber& from) = 0;
};

}  // namespace platform
