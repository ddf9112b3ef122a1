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
  if (sockaddr == nullptr || length < sizeof(sa_family_t)) return std::nullopt;
  sa_family_t family = 0;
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
#ifdef SOCK_CLOEXEC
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
