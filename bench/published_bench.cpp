// Reads of a shared value that is replaced now and then (the logger's settings, the catalogue's
// current version), from 1 to 8 threads at once: util::Published, the standard library's
// atomic<shared_ptr> and a shared_ptr behind a shared_mutex, each read taking a reference as the
// gateway's readers do; and the cost of a replacement.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "runtime/util/published.h"

namespace {

struct Settings {
  int level = 1;
  std::string name = "GATEWAY-PLUGIN";
};

util::Published<Settings> g_published(std::make_shared<const Settings>());
std::atomic<std::shared_ptr<const Settings>> g_atomic(std::make_shared<const Settings>());
std::shared_mutex g_mu;
std::shared_ptr<const Settings> g_locked = std::make_shared<const Settings>();

void LoadPublished(benchmark::State& state) {
  for (auto _ : state) {
    auto v = g_published.Load();
    benchmark::DoNotOptimize(v->level);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LoadPublished)->ThreadRange(1, 8)->UseRealTime();

void LoadAtomicSharedPtr(benchmark::State& state) {
  for (auto _ : state) {
    auto v = g_atomic.load(std::memory_order_acquire);
    benchmark::DoNotOptimize(v->level);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LoadAtomicSharedPtr)->ThreadRange(1, 8)->UseRealTime();

void LoadSharedMutex(benchmark::State& state) {
  for (auto _ : state) {
    std::shared_ptr<const Settings> v;
    {
      std::shared_lock lock(g_mu);
      v = g_locked;
    }
    benchmark::DoNotOptimize(v->level);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LoadSharedMutex)->ThreadRange(1, 8)->UseRealTime();

void StorePublished(benchmark::State& state) {
  for (auto _ : state) g_published.Store(std::make_shared<const Settings>());
}
BENCHMARK(StorePublished);

void StoreAtomicSharedPtr(benchmark::State& state) {
  for (auto _ : state)
    g_atomic.store(std::make_shared<const Settings>(), std::memory_order_release);
}
BENCHMARK(StoreAtomicSharedPtr);

}  // namespace

BENCHMARK_MAIN();
