// The fallback pipe transport for Windows systems whose kernel32 lacks CancelIoEx: overlapped I/O
// completed through one event per operation. Built only for Windows (npipe_windows.cpp); the choice
// in namedpipes_windows.cpp selects it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "errors/error.h"
#include "namedpipes/namedpipes.h"

namespace npipe {

#ifdef _WIN32
// Listens on `path`; the PipeConfig of the primary has no counterpart here.
errors::Result<std::shared_ptr<namedpipes::Listener>> Listen(const std::string& path);
// Waits for the pipe to appear and to have a free instance, until the time-out.
errors::Result<std::shared_ptr<namedpipes::Conn>> DialTimeout(const std::string& path,
                                                              std::optional<std::chrono::nanoseconds> timeout);
#endif

}  // namespace npipe
