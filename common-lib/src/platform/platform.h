// The thin platform layer: every call that differs between Windows and POSIX sits behind these
// functions and those of file.h, net.h, path.h and process.h, with one implementation file per
// capability and platform (platform_*, interrupt_*, proxy_system_*, net_*, file_*, path_*,
// process_*; "_posix.cpp" or "_windows.cpp") and portable files for the logic both share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace platform {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
// Whether two names that differ only in letter case name the same file.
inline constexpr bool kPathsIgnoreCase = true;
#else
inline constexpr char kPathSeparator = '/';
inline constexpr bool kPathsIgnoreCase = false;
#endif

#ifdef _WIN32
// The system's message for a Windows error code (GetLastError), without its trailing period.
std::string SystemErrorText(unsigned long code);
#endif

// Joins a directory and a name with the platform's separator (no separator doubled).
std::string JoinPath(std::string_view dir, std::string_view name);
// The same, appending `name` to the directory path in `path`.
void AppendPath(std::string& path, std::string_view name);

// Full path of the running executable.
std::string ExecutablePath();

// The machine's host name.
errors::Result<std::string> HostName();

// Bytes free for the current user on the volume holding `path`.
errors::Result<std::uint64_t> FreeDiskSpace(const std::string& path);

// Calls `onInterrupt` (from a background thread) when the process is asked to stop. POSIX: SIGINT
// or SIGTERM, every time one comes. Windows, once: a console control event (Ctrl+C, Ctrl+Break,
// console closed, log-off, shutdown) or, for a process without a console, a message to its hidden
// stop window (the end of the session, or WM_CLOSE from SignalProcess); where the system ends the
// process once the event is handled, the handler holds on while the wind-down runs. Returns a
// function that stops the notification and joins its threads (callable more than once, never from
// the callback); dropping it keeps the notification for the life of the process.
std::function<void()> NotifyInterrupt(std::function<void()> onInterrupt);

// What an operating-system socket error code (errno, or a Winsock code) means for a connection.
enum class SocketFailure { kOther, kRefused, kReset, kAborted, kTimedOut, kUnreachable };
SocketFailure ClassifySocketError(long osError);

// The proxy the environment names for `url`, or "" for a direct connection: HTTP_PROXY or
// http_proxy for http URLs, HTTPS_PROXY or https_proxy for https URLs (a value without a scheme
// counts as http), minus the hosts that NO_PROXY or no_proxy lists ("*", host names with their
// sub-domains, addresses, IPv4 CIDR blocks, each optionally with a port). Loopback hosts are
// always reached directly.
std::string EnvironmentProxyForURL(const std::string& url);

// The proxy the system's proxy configuration names for `url`, or "" for a direct connection. On
// Windows the user's Internet settings through WinHTTP: an automatic configuration script (named or
// found on the network) first, then the manual proxy and bypass lists (see proxy_list.h); loopback
// hosts are always direct. Elsewhere the environment's proxy.
errors::Result<std::string> SystemProxyForURL(const std::string& url);

}  // namespace platform
