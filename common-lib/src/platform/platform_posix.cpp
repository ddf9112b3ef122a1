/*
 * Answers questions about the executable, host name and free disk space through Linux and POSIX
 * calls.
 */
#include <limits.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os_error.h"
#include "platform/platform.h"

namespace platform {

std::string ExecutablePath() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so the returned length marks the end of the text.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

errors::Result<std::string> HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return errors::Fail(OSError(errno));
  return std::string(buf);
}

errors::Result<std::uint64_t> FreeDiskSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return errors::Fail(OSError(errno));
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096
  // bytes give 4096000.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace platform
