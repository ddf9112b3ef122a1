#include "namedpipes/namedpipes.h"

#include <algorithm>
#include <thread>

namespace namedpipes {

const errors::Error& ErrPipeNotFound() {
  static const errors::Error e = errors::Error::New("pipe not found");
  return e;
}

errors::Result<std::shared_ptr<Conn>> DialWhenPresent(ClientPipe& client, const std::string& path,
                                                      std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  std::chrono::milliseconds pause{10};
  for (;;) {
    const auto left =
        std::max<std::chrono::nanoseconds>(deadline - Clock::now(), std::chrono::nanoseconds(0));
    auto conn = client.DialPipe(path, left);
    if (conn || !conn.error().Is(ErrPipeNotFound()) || Clock::now() + pause >= deadline)
      return conn;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
}

bool IsTimeout(const errors::Error& err) {
  for (errors::Error e = err; e; e = e.Unwrap()) {
    if (const auto* n = e.As<NetError>(); n != nullptr && n->Timeout()) return true;
  }
  return false;
}

}  // namespace namedpipes
