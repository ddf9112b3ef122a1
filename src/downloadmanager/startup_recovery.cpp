/*
 * A flag under a mutex that Owe sets and Take reads and clears in one step, so several Owes before
 * a Take give one recovery.
 */
#include "downloadmanager/startup_recovery.h"

namespace downloadmanager {

void StartupRecovery::Owe() {
  std::lock_guard lock(m_);
  owed_ = true;
}

bool StartupRecovery::Take() {
  std::lock_guard lock(m_);
  const bool owed = owed_;
  owed_ = false;
  return owed;
}

}  // namespace downloadmanager
