// The fallback pipe transport for Windows systems whose kernel32 lacks CancelIoEx: overlapped I/O
// completed through one event per operation. Built only for Windows (pipe_windows_fallback.cpp);
// the choice in namedpipes_windows.cpp selects it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "errors/error.h"
#include "namedpipes/namedpipes.h"

namespace namedpipes {

#ifdef _WIN32
// Listens on `path`; the PipeConfig of the primary transport has no counterpart here.
errors::Result<std::shared_ptr<Listener>> ListenFallbackPipe(const std::string& path);
// Waits for the pipe to appear and to have a free instance, until the time-out.
errors::Result<std::shared_ptr<Conn>> DialFallbackPipe(
    const std::string& path, std::optional<std::chrono::nanoseconds> timeout);
#endif

}  // namespace namedpipes
