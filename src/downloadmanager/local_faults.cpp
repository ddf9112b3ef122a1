/*
 * Sorts errors into causes, gives each cause its wire code, and keeps the causes already noted in
 * one set under a mutex, so several threads may note, ask and clear.
 */
#include "downloadmanager/local_faults.h"

#include <algorithm>

#include "downloader/downloader.h"
#include "platform/os_error.h"
#include "wire/codes.h"

namespace downloadmanager {

LocalFaults::Cause LocalFaults::CauseOf(const errors::Error& err) {
  if (err.Is(platform::ErrNoSpace()) || err.Is(downloader::ErrNoDiskSpace())) return Cause::NoSpace;
  if (err.Is(platform::ErrPermission())) return Cause::Permission;
  if (err.Is(platform::ErrIO())) return Cause::IO;
  if (err.Is(platform::ErrReadOnly())) return Cause::ReadOnly;
  if (err.Is(platform::ErrNotExist())) return Cause::Missing;
  return Cause::Other;
}

std::string_view LocalFaults::CodeOf(Cause cause) {
  return cause == Cause::NoSpace ? wire::kNotEnoughDiskSpace : wire::kDownloadFolderUnusable;
}

// Doubles once for each fault after the first: with a retryDelay of 5 s, n = 1 gives 10 s, n = 2
// gives 20 s, and n = 6 reaches 320 s, cut to 300 s. A retryDelay of 600 s skips the loop and is
// returned whole.
std::chrono::seconds LocalFaults::PauseAfter(int n, std::chrono::seconds retryDelay) {
  std::chrono::seconds pause = std::max(kFirstPause, retryDelay);
  for (int i = 1; i < n && pause < kLongestPause; ++i) pause *= 2;
  return std::min(pause, std::max(kLongestPause, retryDelay));
}

bool LocalFaults::Note(Cause cause) {
  std::lock_guard lock(m_);
  return noted_.insert(cause).second;
}

// The causes other than NoSpace share one code, so noting one of them answers for all.
bool LocalFaults::Holds(std::string_view code) {
  std::lock_guard lock(m_);
  return std::any_of(noted_.begin(), noted_.end(), [code](Cause c) { return CodeOf(c) == code; });
}

void LocalFaults::Clear() {
  std::lock_guard lock(m_);
  noted_.clear();
}

}  // namespace downloadmanager
