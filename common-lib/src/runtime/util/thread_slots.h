// One value per thread slot, for structures that threads on several cores touch all the time (the
// logger's queue, the endpoint statistics, the shared settings, the download manager's recent
// files): each thread uses the value of its own slot (util::ThreadSlot), so threads working at
// the same time neither meet on that value's lock nor pass its cache lines back and forth. Each
// value sits on cache lines of its own; threads beyond the number of slots share them.
#pragma once

#include <array>
#include <cstddef>

#include "runtime/util/sync.h"

namespace util {

template <class Slot>
class ThreadSlots {
  struct alignas(64) Cell {
    Slot slot;
  };

 public:
  static constexpr std::size_t kCount = 16;

  // The calling thread's own.
  Slot& Mine() { return cells_[ThreadSlot() % kCount].slot; }
  const Slot& Mine() const { return cells_[ThreadSlot() % kCount].slot; }

  // Every slot in turn, for the one task that gathers or updates them all.
  Slot& operator[](std::size_t i) { return cells_[i].slot; }
  const Slot& operator[](std::size_t i) const { return cells_[i].slot; }

  template <class CellType, class SlotType>
  class Iterator {
   public:
    explicit Iterator(CellType* c) : c_(c) {}
    SlotType& operator*() const { return c_->slot; }
    Iterator& operator++() {
      ++c_;
      return *this;
    }
    bool operator==(const Iterator&) const = default;

   private:
    CellType* c_;
  };
  auto begin() { return Iterator<Cell, Slot>(cells_.data()); }
  auto end() { return Iterator<Cell, Slot>(cells_.data() + kCount); }
  auto begin() const { return Iterator<const Cell, const Slot>(cells_.data()); }
  auto end() const { return Iterator<const Cell, const Slot>(cells_.data() + kCount); }

 private:
  std::array<Cell, kCount> cells_;
};

}  // namespace util
