// A shared value that is replaced now and then and read all the time by threads on several cores
// at once (a logger's settings, the catalogue's current version).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>

#include "runtime/util/sync.h"
#include "runtime/util/thread_slots.h"

namespace util {

// Holds the value in several slots, each on a cache line of its own with a reference count of its
// own, and a thread always reads the same slot: readers on different cores neither meet on a lock
// nor pass a line back and forth for the lock and the count. (The library's atomic<shared_ptr> of
// this tool chain takes a lock bit in the one shared word and counts in the one shared block on
// every load, which cost more than the work the readers do with the value.) A store updates every
// slot, so it costs more than a load: for values read far more often than replaced.
template <class T>
class Published {
 public:
  explicit Published(std::shared_ptr<const T> value = nullptr) {
    if (value) (void)Exchange(std::move(value));
  }
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  std::shared_ptr<const T> Load() const {
    const Slot& s = slots_.Mine();
    const auto lock = LockBriefly(s.mu);
    return s.value;
  }

  // Every later Load gives `next`. Returns the value it replaces, for the caller to release outside
  // any lock of its own.
  std::shared_ptr<const T> Exchange(std::shared_ptr<const T> next) {
    std::lock_guard lock(exchangeMu_);
    for (Slot& s : slots_) {
      // A copy whose count lives in a block of this slot's own (the block holds the value).
      std::shared_ptr<const T> own;
      if (next)
        own =
            std::shared_ptr<const T>(std::make_shared<std::shared_ptr<const T>>(next), next.get());
      const std::lock_guard slotLock(s.mu);
      s.value.swap(own);
    }
    current_.swap(next);
    return next;
  }
  void Store(std::shared_ptr<const T> next) { (void)Exchange(std::move(next)); }

 private:
  struct Slot {
    mutable std::mutex mu;
    std::shared_ptr<const T> value;
  };

  ThreadSlots<Slot> slots_;
  std::mutex exchangeMu_;
  std::shared_ptr<const T> current_;  // the value the slots' copies hold
};

}  // namespace util
