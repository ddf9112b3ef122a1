// Child processes: start one, ask it to stop, wait for its exit code. Used by development tools
// that play the agent core (which starts the gateway as its child).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "errors/error.h"

namespace platform {

// The operating system's identifier of a process.
using ProcessId = std::int64_t;

ProcessId CurrentProcessId();

// Starts `path` with `args` (the program name first, as the child sees it) and the current
// environment. The child starts with default signal handling, whatever this process blocks.
errors::Result<ProcessId> SpawnProcess(const std::string& path, const std::vector<std::string>& args);

// Asks the process to stop the way an interrupt would (SIGTERM on POSIX).
errors::Error SignalProcess(ProcessId pid);

// Waits until the process has ended and returns its exit code; a process ended by a signal gives
// 128 plus the signal's number, as shells report it.
errors::Result<int> WaitProcess(ProcessId pid);

// Sets an environment variable of this process (inherited by children started afterwards).
errors::Error SetEnv(const std::string& name, const std::string& value);

}  // namespace platform
