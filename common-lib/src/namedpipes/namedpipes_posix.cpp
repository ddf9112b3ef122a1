// Systems without Windows named pipes: the Unix-domain socket build of the primary transport serves.
#include "namedpipes/namedpipes.h"
#include "namedpipes/winio/winio.h"

namespace namedpipes {
namespace {

class WinioServer final : public ServerPipe {
 public:
  errors::Result<std::shared_ptr<Listener>> CreatePipe(const std::string& path,
                                                       const std::optional<PipeConfig>& cfg) override {
    return winio::ListenPipe(path, cfg);
  }
};

class WinioClient final : public ClientPipe {
 public:
  errors::Result<std::shared_ptr<Conn>> DialPipe(const std::string& path,
                                                 std::optional<std::chrono::nanoseconds> timeout) override {
    return winio::DialPipe(path, timeout);
  }
};

}  // namespace

std::shared_ptr<ServerPipe> GetPipeServer() {
  static const auto server = std::make_shared<WinioServer>();
  return server;
}

std::shared_ptr<ClientPipe> GetPipeClient() {
  static const auto client = std::make_shared<WinioClient>();
  return client;
}

}  // namespace namedpipes
