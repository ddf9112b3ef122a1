// Windows named pipes are not wired into this build yet: the transport is a placeholder whose
// listen and dial fail with one clear error, so everything else builds, links and runs.
#include "namedpipes/namedpipes.h"

namespace namedpipes {
namespace {

const errors::Error& ErrNotAvailable() {
  static const errors::Error e = errors::Error::New("named pipes are not available in this build yet");
  return e;
}

class UnavailableServer final : public ServerPipe {
 public:
  errors::Result<std::shared_ptr<Listener>> CreatePipe(const std::string& path,
                                                       const std::optional<PipeConfig>&) override {
    return errors::Fail(errors::Error::Wrap("listen " + path + ": " + ErrNotAvailable().Text(), ErrNotAvailable()));
  }
};

class UnavailableClient final : public ClientPipe {
 public:
  errors::Result<std::shared_ptr<Conn>> DialPipe(const std::string& path,
                                                 std::optional<std::chrono::nanoseconds>) override {
    return errors::Fail(errors::Error::Wrap("open " + path + ": " + ErrNotAvailable().Text(), ErrNotAvailable()));
  }
};

}  // namespace

std::shared_ptr<ServerPipe> GetPipeServer() {
  static const auto server = std::make_shared<UnavailableServer>();
  return server;
}

std::shared_ptr<ClientPipe> GetPipeClient() {
  static const auto client = std::make_shared<UnavailableClient>();
  return client;
}

}  // namespace namedpipes
