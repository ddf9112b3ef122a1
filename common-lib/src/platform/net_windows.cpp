#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/net.h"
#include "platform/platform.h"

namespace platform {

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  const std::string s(text);
  IPAddress ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.size = 4;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.size = 16;
    return ip;
  }
  return std::nullopt;
}

std::string IPAddressText(const IPAddress& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(ip.IsV4() ? AF_INET : AF_INET6, ip.bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

std::optional<IPAddress> SocketAddressIP(const void* sockaddr, std::size_t length) {
  if (sockaddr == nullptr || length < offsetof(struct sockaddr, sa_family) + sizeof(ADDRESS_FAMILY)) return std::nullopt;
  ADDRESS_FAMILY family = 0;
  std::memcpy(&family, static_cast<const char*>(sockaddr) + offsetof(struct sockaddr, sa_family), sizeof family);
  IPAddress ip;
  if (family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, sockaddr, sizeof in);
    std::memcpy(ip.bytes.data(), &in.sin_addr, 4);
    ip.size = 4;
    return ip;
  }
  if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sockaddr, sizeof in6);
    std::memcpy(ip.bytes.data(), &in6.sin6_addr, 16);
    ip.size = 16;
    return ip;
  }
  return std::nullopt;
}

std::intptr_t OpenSocket(int family, int type, int protocol) {
  // Overlapped like the sockets the system's socket() makes, and kept out of child processes.
  const SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? kBadSocket : static_cast<std::intptr_t>(s);
}

errors::Error PrepareListenSocket(std::intptr_t socket) {
  const BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0) {
    return errors::Error::New("set SO_EXCLUSIVEADDRUSE: socket error " + std::to_string(::WSAGetLastError()));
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
