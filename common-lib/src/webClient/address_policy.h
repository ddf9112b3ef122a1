// Which upstream addresses the HTTP clients may connect to, and the hook that makes libcurl ask
// before it opens a connection.
#pragma once

#include <curl/curl.h>

#include <functional>

#include "errors/error.h"
#include "platform/net.h"

namespace webClient {

// Loopback (127.0.0.0/8, ::1), unspecified (0.0.0.0/8, ::) and link-local (169.254.0.0/16,
// fe80::/10) addresses, the IPv4 ones also in their IPv4-mapped IPv6 form (::ffff:a.b.c.d).
bool IsLocalAddress(const platform::IPAddress& ip);

// Decides, before a connection is opened, whether it may go to `ip`: no error, or the refusal.
using AddressPolicy = std::function<errors::Error(const platform::IPAddress& ip)>;

// The policy of a client that must not reach the machine itself or its link (where cloud metadata
// services answer): a local address is refused with "upstream address <ip> refused: loopback and
// link-local upstreams are not allowed".
errors::Error RefuseLocalUpstreams(const platform::IPAddress& ip);

// Puts a policy in front of every socket libcurl opens for one transfer, redirects and proxies
// included: the resolved address actually about to be connected to is judged, and a refused one
// gets no socket (libcurl then tries the host's next address or fails to connect). Connections
// kept from earlier transfers of the handle were judged when they were opened.
class AddressGuard {
 public:
  // An empty policy allows every address and installs nothing.
  explicit AddressGuard(const AddressPolicy& policy) : policy_(policy) {}
  AddressGuard(const AddressGuard&) = delete;
  AddressGuard& operator=(const AddressGuard&) = delete;

  // Installs the check on `h` for its next transfer; the guard must outlive that transfer.
  void Install(CURL* h);
  // The first refusal of the transfer, or none.
  const errors::Error& Refusal() const { return refusal_; }

 private:
  static curl_socket_t Open(void* self, curlsocktype purpose, struct curl_sockaddr* address);

  const AddressPolicy& policy_;
  errors::Error refusal_;
};

}  // namespace webClient
