// The process's limit on open descriptors (files and sockets), which bounds how many connections
// the download service can hold beside its fetches, files and pipes.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// Raises the limit on open descriptors as far as the system allows (POSIX: the soft limit to the
// hard one) and returns the limit in effect afterwards. Windows has no such limit beyond its
// handles: nothing changes there and nullopt comes back, as it does when the limit cannot be read.
std::optional<std::uint64_t> RaiseDescriptorLimit();

// The limit on open descriptors in effect now; nullopt where there is none (Windows) or it cannot
// be read.
std::optional<std::uint64_t> DescriptorLimit();

}  // namespace platform
