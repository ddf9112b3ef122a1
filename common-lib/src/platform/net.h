// IP addresses as plain bytes, and the socket calls that differ between systems: the HTTP client's
// connection check and the download service's listener.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace platform {

// An IPv4 address (4 bytes) or an IPv6 address (16 bytes), in network byte order.
struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size = 0;  // 4 or 16

  bool IsV4() const { return size == 4; }
  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

// Reads the textual form ("127.0.0.1", "::ffff:10.0.0.1", "fe80::1"); nothing when it is not one.
std::optional<IPAddress> ParseIPAddress(std::string_view text);

// The textual form ("127.0.0.1", "::1").
std::string IPAddressText(const IPAddress& ip);

// The address held by a socket address record of the IPv4 or IPv6 family; nothing for others.
std::optional<IPAddress> SocketAddressIP(const void* sockaddr, std::size_t length);

// The IPv4 and IPv6 addresses of this machine's network interfaces (loopback ones included), as
// the system lists them now.
errors::Result<std::vector<IPAddress>> InterfaceAddresses();

// A new socket (descriptor or SOCKET value), not inherited by child processes; kBadSocket when
// the system refuses.
inline constexpr std::intptr_t kBadSocket = -1;
std::intptr_t OpenSocket(int family, int type, int protocol);

// Sets what a listening socket needs before it is bound. POSIX: the port can be bound again while
// connections of an earlier listener linger in TIME_WAIT (SO_REUSEADDR). Windows: no other socket
// can bind the port while this one holds it (SO_EXCLUSIVEADDRUSE; SO_REUSEADDR there would let
// another process take over the port).
errors::Error PrepareListenSocket(std::intptr_t socket);

}  // namespace platform
