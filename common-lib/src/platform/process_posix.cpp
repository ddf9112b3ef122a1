#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform {
namespace {

// Takes the error number as an argument because the posix_spawn functions return it, while kill,
// waitpid and setenv leave it in errno.
errors::Error SystemError(const std::string& what, int err) {
  return errors::Error::New(what + ": " + std::system_category().message(err));
}

}  // namespace

ProcessId CurrentProcessId() { return static_cast<ProcessId>(::getpid()); }

errors::Result<ProcessId> SpawnProcess(const std::string& path,
                                       const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  if (int err = posix_spawnattr_init(&attr); err != 0)
    return errors::Fail(SystemError("spawn " + path, err));
  // A parent that waits for interrupts in a thread blocks them everywhere else; the child must
  // not inherit that, nor ignored interrupts.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int err = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return errors::Fail(SystemError("spawn " + path, err));
  return static_cast<ProcessId>(pid);
}

errors::Error SignalProcess(ProcessId pid) {
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0)
    return SystemError("signal process " + std::to_string(pid), errno);
  return {};
}

errors::Error KillProcess(ProcessId pid) {
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0)
    return SystemError("kill process " + std::to_string(pid), errno);
  return {};
}

errors::Result<int> WaitProcess(ProcessId pid, std::optional<std::chrono::milliseconds> limit) {
  const auto until =
      std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(static_cast<pid_t>(pid), &status, limit ? WNOHANG : 0);
    if (got > 0) break;
    if (got < 0 && errno != EINTR)
      return errors::Fail(SystemError("wait for process " + std::to_string(pid), errno));
    if (got == 0) {
      if (std::chrono::steady_clock::now() >= until) return errors::Fail(ErrStillRunning());
      std::this_thread::sleep_for(
          std::chrono::milliseconds(20));  // no descriptor to wait on portably
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return errors::Fail(
      errors::Error::New("process " + std::to_string(pid) + " ended in an unknown way"));
}

errors::Result<int> ProcessHandleCount(ProcessId pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  if (ec)
    return errors::Fail(errors::Error::New("count handles of process " + std::to_string(pid) +
                                           ": " + ec.message()));
  return n;
}

errors::Result<int> ProcessThreadCount(ProcessId pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  if (ec)
    return errors::Fail(errors::Error::New("count threads of process " + std::to_string(pid) +
                                           ": " + ec.message()));
  return n;
}

errors::Result<std::int64_t> ProcessResidentBytes(ProcessId pid) {
  // The second field of statm: resident pages.
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  std::int64_t size = 0, resident = -1;
  if (!(in >> size >> resident))
    return errors::Fail(errors::Error::New("read memory of process " + std::to_string(pid)));
  return resident * static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
}

errors::Error SetEnv(const std::string& name, const std::string& value) {
  // The 1 replaces a value that is already set.
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return SystemError("set " + name, errno);
  return {};
}

}  // namespace platform
