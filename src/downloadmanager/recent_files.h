// Files the download manager found on disk a moment ago. A package that many endpoints ask for at
// once costs one look at the disk per window instead of one per request; a file removed behind
// the gateway's back is noticed within the window, the same delay an endpoint already has between
// its redirect and its fetch of the file. Each thread keeps its own list (a slot of its own), so
// the I/O threads, which ask on every redirect, never wait for each other or share its lines; a
// file costs one look per window and thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "runtime/util/thread_slots.h"

namespace downloadmanager {

class RecentFiles {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWindow = std::chrono::seconds(1);
  static constexpr std::size_t kCapacity = 4096;

  explicit RecentFiles(Clock::duration window = kWindow, std::size_t capacity = kCapacity)
      : window_(window), capacity_(capacity) {}

  // True when `path` was found by this thread within the window.
  bool Seen(const std::string& path);
  // `path` was found just now.
  void Found(const std::string& path);

 private:
  struct Slot {
    std::mutex
        m;  // taken by the slot's own thread, and another one only when threads outnumber slots
    std::unordered_map<std::string, Clock::time_point> found;
  };

  const Clock::duration window_;
  const std::size_t capacity_;  // per slot
  util::ThreadSlots<Slot> slots_;
};

}  // namespace downloadmanager
