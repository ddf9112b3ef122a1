/*
 * One flag under a mutex blocks Wait between Close and Open, while a second, reset by each Close,
 * hands the sweep to a single caller.
 */
#include "downloadmanager/start_gate.h"

namespace downloadmanager {

void StartGate::Close() {
  std::lock_guard lock(m_);
  closed_ = true;
  taken_ = false;
}

bool StartGate::TakeSweep() {
  std::lock_guard lock(m_);
  if (!closed_ || taken_) return false;
  taken_ = true;
  return true;
}

void StartGate::Open() {
  {
    // Released before the notify, so woken waiters can take the mutex at once.
    std::lock_guard lock(m_);
    closed_ = false;
  }
  cv_.notify_all();
}

void StartGate::Wait() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [this] { return !closed_; });
}

StartGate& ProcessStartGate() {
  static StartGate gate;
  return gate;
}

}  // namespace downloadmanager
