#include "platform/descriptors.h"

namespace platform {

// Sockets and files are handles, bounded by memory rather than by a per-process count.
std::optional<std::uint64_t> DescriptorLimit() { return std::nullopt; }

std::optional<std::uint64_t> RaiseDescriptorLimit() { return std::nullopt; }

}  // namespace platform
