// The shared value read from many threads while it is replaced: every read gives a whole value
// that was stored (never a torn or freed one, never one older than a replacement the reader has
// seen finish), replaced values are freed once their last reader lets go, and a thread's slot
// number does not change what it reads.
#include "runtime/util/published.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/util/sync.h"

namespace {

struct Value {
  explicit Value(int n, std::atomic<int>* live) : n(n), check(n * 7), live(live) { ++*live; }
  ~Value() { --*live; }
  int n;
  int check;  // n * 7: a value read half-built or after it was freed shows here
  std::atomic<int>* live;
};

TEST(Published, ReadersSeeWholeStoredValuesInOrderWhileItIsReplaced) {
  std::atomic<int> live{0};
  util::Published<Value> published(std::make_shared<const Value>(0, &live));
  std::atomic<int> stored{0};  // the newest value whose Store has returned
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      // Threads beyond the slots share one: the last two are pinned to the first two's slots.
      util::PinThreadSlot(t < 4 ? static_cast<std::size_t>(t) : static_cast<std::size_t>(t - 4));
      int last = 0;
      while (!stop.load()) {
        const int floor = stored.load();
        auto v = published.Load();
        if (!v || v->check != v->n * 7 || v->n < floor || v->n < last) ++faults;
        last = v ? v->n : last;
        ++reads;
      }
    });
  }
  for (int n = 1; n <= 2000; ++n) {
    auto old = published.Exchange(std::make_shared<const Value>(n, &live));
    EXPECT_EQ(old->n, n - 1);  // what it replaced, handed back
    stored.store(n);
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(reads.load(), 0);
  // Only the current value is still alive: every replaced one was freed.
  EXPECT_EQ(live.load(), 1);
  EXPECT_EQ(published.Load()->n, 2000);
}

TEST(Published, EmptyUntilStoredAndClearedByAnEmptyStore) {
  std::atomic<int> live{0};
  util::Published<Value> published;
  EXPECT_EQ(published.Load(), nullptr);
  published.Store(std::make_shared<const Value>(5, &live));
  auto held = published.Load();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->n, 5);
  published.Store(nullptr);
  EXPECT_EQ(published.Load(), nullptr);
  EXPECT_EQ(live.load(), 1);  // a reader's reference keeps the value alive
  held.reset();
  EXPECT_EQ(live.load(), 0);
}

}  // namespace
