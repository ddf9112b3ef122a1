// Polls a condition until it holds or a generous limit passes, so a test waits on what it needs
// and never on a guess of how long a loaded machine takes.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// True when `pred` held before `limit` passed (checked once more at the end).
template <class Pred>
bool WaitFor(Pred pred, std::chrono::steady_clock::duration limit = std::chrono::seconds(60),
             std::chrono::steady_clock::duration poll = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  return pred();
}

}  // namespace testsupport
