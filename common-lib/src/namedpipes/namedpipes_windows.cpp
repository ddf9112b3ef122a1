// Windows: the completion-port transport (pipe_windows.cpp) serves where kernel32 has CancelIoEx
// (every Windows since Vista); the event-per-operation one (pipe_windows_fallback.cpp) elsewhere.
#include <windows.h>

#include <atomic>

#include "namedpipes/namedpipes.h"
#include "namedpipes/pipe_fallback.h"
#include "namedpipes/pipe_transport.h"

namespace namedpipes {
namespace {

// Hands out the process's pipe server and client, choosing on each call between two sets of
// stateless adapters that forward to the transports' free functions. The choice joins a one-time
// probe of kernel32 with this flag. Changing the flag affects only later GetPipeServer and
// GetPipeClient calls; an object already handed out keeps its transport.
std::atomic<bool> forceFallback{false};

bool UseFallback() {
  // The static's initializer runs once, even with concurrent first callers, so the probe is cached
  // while the flag is read afresh each time.
  static const bool lacksCancelIoEx = [] {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    // A missing module handle counts as lacking the function, and the short circuit then skips the
    // lookup.
    return kernel32 == nullptr || GetProcAddress(kernel32, "CancelIoEx") == nullptr;
  }();
  // The flag can only add the fallback: where CancelIoEx is missing, clearing it changes nothing.
  return lacksCancelIoEx || forceFallback.load();
}

class PrimaryServer final : public ServerPipe {
 public:
  errors::Result<std::shared_ptr<Listener>> CreatePipe(
      const std::string& path, const std::optional<PipeConfig>& cfg) override {
    return namedpipes::ListenPipe(path, cfg);
  }
};

class PrimaryClient final : public ClientPipe {
 public:
  errors::Result<std::shared_ptr<Conn>> DialPipe(
      const std::string& path, std::optional<std::chrono::nanoseconds> timeout) override {
    // Qualified: this member hides the transport's function of the same name.
    return namedpipes::DialPipe(path, timeout);
  }
};

// The fallback has no settings: no security descriptor, byte pipes, the system's buffer sizes.
class FallbackServer final : public ServerPipe {
 public:
  errors::Result<std::shared_ptr<Listener>> CreatePipe(const std::string& path,
                                                       const std::optional<PipeConfig>&) override {
    return ListenFallbackPipe(path);
  }
};

class FallbackClient final : public ClientPipe {
 public:
  errors::Result<std::shared_ptr<Conn>> DialPipe(
      const std::string& path, std::optional<std::chrono::nanoseconds> timeout) override {
    return DialFallbackPipe(path, timeout);
  }
};

}  // namespace

std::shared_ptr<ServerPipe> GetPipeServer() {
  static const auto primary = std::make_shared<PrimaryServer>();
  static const auto fallback = std::make_shared<FallbackServer>();
  return UseFallback() ? std::shared_ptr<ServerPipe>(fallback)
                       : std::shared_ptr<ServerPipe>(primary);
}

std::shared_ptr<ClientPipe> GetPipeClient() {
  static const auto primary = std::make_shared<PrimaryClient>();
  static const auto fallback = std::make_shared<FallbackClient>();
  return UseFallback() ? std::shared_ptr<ClientPipe>(fallback)
                       : std::shared_ptr<ClientPipe>(primary);
}

void ForceFallbackTransport(bool on) { forceFallback.store(on); }

}  // namespace namedpipes
