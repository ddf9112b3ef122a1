/*
 * Asks GetAdaptersAddresses for the adapter list, growing one buffer until it fits, then walks the
 * adapters and their unicast addresses, keeping those SocketAddressIP can read. The records and
 * socket addresses lie inside that buffer, so it must outlive the walk.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "platform/net.h"
#include "platform/os_error.h"

namespace platform {

errors::Result<std::vector<IPAddress>> InterfaceAddresses() {
  constexpr ULONG kFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list's size is told by a first call that fails; it may grow between the calls.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call stores the needed size in `size`, and the next pass resizes to it. After
  // four overflows rc still holds the overflow code and is reported as a failure below.
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  std::vector<IPAddress> out;
  // Having no addresses is an empty result, not an error.
  if (rc == ERROR_NO_DATA) return out;
  if (rc != NO_ERROR)
    return errors::Fail(OSFailure("GetAdaptersAddresses: ", static_cast<long>(rc)));
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr;
       a = a->Next) {
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const SOCKET_ADDRESS& sa = u->Address;
      if (sa.lpSockaddr == nullptr) continue;
      if (auto ip = SocketAddressIP(sa.lpSockaddr, static_cast<std::size_t>(sa.iSockaddrLength)))
        out.push_back(*ip);
    }
  }
  return out;
}

}  // namespace platform
