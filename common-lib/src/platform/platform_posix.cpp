#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace platform {

std::string ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

errors::Result<std::string> HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return errors::Fail(std::strerror(errno));
  return std::string(buf);
}

errors::Result<std::uint64_t> FreeDiskSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return errors::Fail(std::string(std::strerror(errno)));
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::function<void()> NotifyInterrupt(std::function<void()> onInterrupt) {
  // Block the signals in this thread (and so in threads started later) and wait for them in a
  // dedicated thread, so that the handler may do ordinary work.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::thread([set, stopped, onInterrupt = std::move(onInterrupt)] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      if (stopped->load()) continue;
      onInterrupt();
    }
  }).detach();
  return [stopped] { stopped->store(true); };
}

}  // namespace platform

namespace platform {

errors::Result<std::string> SystemProxyForURL(const std::string& url) { return EnvironmentProxyForURL(url); }

}  // namespace platform

namespace platform {

SocketFailure ClassifySocketError(long osError) {
  switch (osError) {
    case ECONNREFUSED:
      return SocketFailure::kRefused;
    case ECONNRESET:
    case EPIPE:
      return SocketFailure::kReset;
    case ECONNABORTED:
      return SocketFailure::kAborted;
    case ETIMEDOUT:
      return SocketFailure::kTimedOut;
    case ENETUNREACH:
    case EHOSTUNREACH:
      return SocketFailure::kUnreachable;
    default:
      return SocketFailure::kOther;
  }
}

}  // namespace platform
