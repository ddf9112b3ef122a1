/*
 * Walks the linked list from getifaddrs and collects the IPv4 and IPv6 addresses that
 * SocketAddressIP can read. The entries point into that list, so it is freed only after the loop.
 */
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/net.h"
#include "platform/os_error.h"

namespace platform {

errors::Result<std::vector<IPAddress>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return errors::Fail(OSFailure("getifaddrs: ", errno));
  std::vector<IPAddress> out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface with no address still gets an entry, with a null ifa_addr.
    if (i->ifa_addr == nullptr) continue;
    const std::size_t len = i->ifa_addr->sa_family == AF_INET    ? sizeof(sockaddr_in)
                            : i->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                                 : 0;
    if (len == 0) continue;
    if (auto ip = SocketAddressIP(i->ifa_addr, len)) out.push_back(*ip);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace platform
