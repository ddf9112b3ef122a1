#include <sys/resource.h>

#include <cstdio>

#include "platform/descriptors.h"

namespace platform {
namespace {

// The most a process may ask for on Linux, whatever the hard limit says: an unlimited hard limit
// cannot be set as the soft one.
std::optional<rlim_t> systemCeiling() {
#if defined(__linux__)
  if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
    unsigned long long n = 0;
    const bool ok = std::fscanf(f, "%llu", &n) == 1;
    std::fclose(f);
    if (ok && n > 0) return static_cast<rlim_t>(n);
  }
#endif
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> DescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

std::optional<std::uint64_t> RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
  rlim_t want = lim.rlim_max;
  if (want == RLIM_INFINITY) {
    if (auto ceiling = systemCeiling()) want = *ceiling;
  }
  if (want > lim.rlim_cur) {
    rlimit raised = lim;
    raised.rlim_cur = want;
    // A refusal keeps the limit as it was; the service then holds its connections below that.
    (void)setrlimit(RLIMIT_NOFILE, &raised);
  }
  return DescriptorLimit();
}

}  // namespace platform
