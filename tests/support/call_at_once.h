// Runs a call from several threads released together, to test what concurrent first calls of a
// process-wide factory build.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace testsupport {

// The results of `call` made from `n` threads that start it at the same moment.
template <class F>
auto CallAtOnce(std::size_t n, F call) {
  std::vector<decltype(call())> got(n);
  std::atomic<std::size_t> ready{0};
  std::vector<std::thread> ts;
  for (std::size_t i = 0; i < n; ++i) {
    ts.emplace_back([&, i] {
      for (++ready; ready.load() < n;) {
      }
      got[i] = call();
    });
  }
  for (auto& t : ts) t.join();
  return got;
}

}  // namespace testsupport
