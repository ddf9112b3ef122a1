/*
 * Opens Winsock sockets, readies them for listening and sorts Winsock error codes into the
 * portable failure kinds. A socket travels as std::intptr_t, so callers need no Winsock types, and
 * is cast back to SOCKET at the call.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/net.h"
#include "platform/platform.h"

namespace platform {

std::intptr_t OpenSocket(int family, int type, int protocol) {
  // Overlapped like the sockets the system's socket() makes, and kept out of child processes.
  const SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  // INVALID_SOCKET is an unsigned value, so failure is mapped to kBadSocket by name instead of
  // relying on the cast.
  return s == INVALID_SOCKET ? kBadSocket : static_cast<std::intptr_t>(s);
}

// Must run before bind, because the option governs how the address is claimed. Once set, no other
// socket can bind the same address and port, even with SO_REUSEADDR.
errors::Error PrepareListenSocket(std::intptr_t socket) {
  const BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return errors::Error::New("set SO_EXCLUSIVEADDRUSE: socket error " +
                              std::to_string(::WSAGetLastError()));
  }
  return {};
}

SocketFailure ClassifySocketError(long osError) {
  switch (osError) {
    case WSAECONNREFUSED:
      return SocketFailure::kRefused;
    case WSAECONNRESET:
    case WSAENETRESET:
    case WSAESHUTDOWN:  // sending after the connection was shut down: the peer is gone
      return SocketFailure::kReset;
    case WSAECONNABORTED:
      return SocketFailure::kAborted;
    case WSAETIMEDOUT:
      return SocketFailure::kTimedOut;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
      return SocketFailure::kUnreachable;
    default:
      return SocketFailure::kOther;
  }
}

}  // namespace platform
