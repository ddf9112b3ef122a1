/*
 * Creates sockets, readies them for listening, and sorts errno values into the SocketFailure
 * kinds.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/net.h"
#include "platform/platform.h"

namespace platform {

std::intptr_t OpenSocket(int family, int type, int protocol) {
#ifdef SOCK_CLOEXEC
  // Set within the socket call itself, the flag leaves no gap in which another thread's fork and
  // exec could pass the descriptor on.
  type |= SOCK_CLOEXEC;
#endif
  const int fd = ::socket(family, type, protocol);
  return fd < 0 ? kBadSocket : fd;
}

errors::Error PrepareListenSocket(std::intptr_t socket) {
  const int on = 1;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return errors::Error::New("set SO_REUSEADDR: " + std::system_category().message(errno));
  }
  return {};
}

// Expects an errno value. EPIPE, from writing to a connection already broken, counts as a reset
// like ECONNRESET; unlisted codes become kOther.
SocketFailure ClassifySocketError(long osError) {
  switch (osError) {
    case ECONNREFUSED:
      return SocketFailure::kRefused;
    case ECONNRESET:
    case EPIPE:
      return SocketFailure::kReset;
    case ECONNABORTED:
      return SocketFailure::kAborted;
    case ETIMEDOUT:
      return SocketFailure::kTimedOut;
    case ENETUNREACH:
    case EHOSTUNREACH:
      return SocketFailure::kUnreachable;
    default:
      return SocketFailure::kOther;
  }
}

}  // namespace platform
