// Systems without Windows named pipes: the Unix-domain socket build of the primary transport
// serves.
#include "namedpipes/namedpipes.h"
#include "namedpipes/pipe_transport.h"

namespace namedpipes {
namespace {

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

}  // namespace

std::shared_ptr<ServerPipe> GetPipeServer() {
  static const auto server = std::make_shared<PrimaryServer>();
  return server;
}

std::shared_ptr<ClientPipe> GetPipeClient() {
  static const auto client = std::make_shared<PrimaryClient>();
  return client;
}

}  // namespace namedpipes
