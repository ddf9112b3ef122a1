// The thin platform layer: every call that differs between Windows and POSIX sits behind these
// functions, with one implementation file per platform (platform_posix.cpp, platform_windows.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "errors/error.h"

namespace platform {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Joins a directory and a name with the platform's separator (no separator doubled).
std::string JoinPath(const std::string& dir, const std::string& name);

// Full path of the running executable.
std::string ExecutablePath();

// The machine's host name.
errors::Result<std::string> HostName();

// Bytes free for the current user on the volume holding `path`.
errors::Result<std::uint64_t> FreeDiskSpace(const std::string& path);

// Calls `onInterrupt` (from a background thread) when the process is asked to stop: SIGINT or
// SIGTERM on POSIX, a console control event or service stop on Windows. Returns a function that
// stops the notification.
std::function<void()> NotifyInterrupt(std::function<void()> onInterrupt);

}  // namespace platform
