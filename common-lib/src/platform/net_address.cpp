// Addresses in text and in socket-address form. Both systems offer the same socket-library calls
// for them; only the headers and the family field's type differ.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/net.h"

namespace platform {
namespace {
#ifdef _WIN32
using Family = ADDRESS_FAMILY;
#else
using Family = sa_family_t;
#endif
}  // namespace

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  IPAddress ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    // The twelve bytes after an IPv4 address stay zero; the defaulted comparison covers the whole
    // array, so equal addresses need equal tails.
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
  // IPv4-mapped addresses print with their dotted tail everywhere; the systems' own printers
  // disagree.
  static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xff, 0xff};
  if (!ip.IsV4() && std::equal(kMapped.begin(), kMapped.end(), ip.bytes.begin())) {
    IPAddress v4;
    v4.size = 4;
    std::copy_n(ip.bytes.begin() + 12, 4, v4.bytes.begin());
    const std::string tail = IPAddressText(v4);
    return tail.empty() ? tail : "::ffff:" + tail;
  }
  char buf[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(ip.IsV4() ? AF_INET : AF_INET6, ip.bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

std::optional<IPAddress> SocketAddressIP(const void* sockaddr, std::size_t length) {
  if (sockaddr == nullptr || length < offsetof(struct sockaddr, sa_family) + sizeof(Family))
    return std::nullopt;
  Family family = 0;
  std::memcpy(&family, static_cast<const char*>(sockaddr) + offsetof(struct sockaddr, sa_family),
              sizeof family);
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

}  // namespace platform
