// Child processes: start one, ask it to stop, wait for its exit code. Used by development tools
// that play the agent core (which starts the gateway as its child).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"

namespace platform {

// The operating system's identifier of a process.
using ProcessId = std::int64_t;

ProcessId CurrentProcessId();

// Starts `path` with `args` (the program name first, as the child sees it) and the current
// environment. The child starts with default signal handling, whatever this process blocks. On
// Windows the arguments are quoted into one command line (command_line.h) and only the standard
// handles are inherited.
errors::Result<ProcessId> SpawnProcess(const std::string& path,
                                       const std::vector<std::string>& args);

// Asks the process to stop the way an interrupt would. POSIX: SIGTERM. Windows: WM_CLOSE to the
// hidden stop window its NotifyInterrupt keeps; a child still starting is given a few seconds to
// make that window, unless it shares this console, which then gets a Ctrl+Break aimed at its
// process group (children of SpawnProcess have one of their own). A process that has already
// ended is not an error.
errors::Error SignalProcess(ProcessId pid);

// Ends the process at once, without its wind-down. POSIX: SIGKILL. Windows: TerminateProcess with
// exit code 137 (128 plus SIGKILL's number, as a shell reports the POSIX case).
errors::Error KillProcess(ProcessId pid);

// Waits until the process has ended and returns its exit code; a process ended by a signal gives
// 128 plus the signal's number, as shells report it. On Windows status codes such as 0xC000013A
// come out as negative numbers. With a limit, a process still running when it passes gives
// ErrStillRunning and can be waited for again.
errors::Result<int> WaitProcess(ProcessId pid,
                                std::optional<std::chrono::milliseconds> limit = std::nullopt);
const errors::Error& ErrStillRunning();

// How many handles (Windows) or file descriptors (POSIX, from /proc) the process holds: what a
// leak of pipes, sockets or files shows in.
errors::Result<int> ProcessHandleCount(ProcessId pid);

// How many threads the process runs and how many bytes of its memory are resident: with the
// handle count, what a soak run watches for leaks.
errors::Result<int> ProcessThreadCount(ProcessId pid);
errors::Result<std::int64_t> ProcessResidentBytes(ProcessId pid);

// Sets an environment variable of this process (inherited by children started afterwards).
errors::Error SetEnv(const std::string& name, const std::string& value);

}  // namespace platform
