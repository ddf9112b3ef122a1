// Which upstream addresses the HTTP clients may connect to, and the hook that makes libcurl ask
// before it opens a connection.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "platform/net.h"

namespace webClient {

// Loopback (127.0.0.0/8, ::1), unspecified (0.0.0.0/8, ::) and link-local (169.254.0.0/16,
// fe80::/10) addresses, the IPv4 ones also in their IPv4-mapped IPv6 form (::ffff:a.b.c.d).
bool IsLocalAddress(const platform::IPAddress& ip);

// Well-known addresses where cloud and virtualisation hosts hand a machine its metadata and
// credentials, in their IPv4-mapped and NAT64 (64:ff9b::/96) forms too: 169.254.169.254 (most
// clouds), 169.254.170.2 (container task metadata), 100.100.100.200 and 168.63.129.16 (host agents
// outside the link-local range), 192.0.0.192, fd00:ec2::254 and fd20:ce::254 (IPv6 metadata).
bool IsMetadataAddress(const platform::IPAddress& ip);

// Whether `ip` is one of `own` (the machine's interface addresses), an IPv4 one also in its
// IPv4-mapped form.
bool IsOwnAddress(const platform::IPAddress& ip, std::span<const platform::IPAddress> own);

// The judgement of an upstream address against the machine's addresses `own`: a local address
// (IsLocalAddress) is refused with "upstream address <ip> refused: loopback and link-local
// upstreams are not allowed", a metadata address with "... refused: metadata service addresses
// are not allowed", one of `own` with "... refused: the gateway's own addresses are not allowed".
errors::Error JudgeUpstreamAddress(const platform::IPAddress& ip,
                                   std::span<const platform::IPAddress> own);

// The machine's interface addresses, listed again when the last list is more than a few seconds
// old (an address handed out anew is seen soon); the last list read while the system cannot tell.
std::vector<platform::IPAddress> OwnAddresses();

// Decides, before a connection is opened, whether it may go to `ip`: no error, or the refusal.
using AddressPolicy = std::function<errors::Error(const platform::IPAddress& ip)>;

// The policy of a client that must not reach the machine itself, its link or a metadata service:
// JudgeUpstreamAddress against OwnAddresses.
errors::Error RefuseLocalUpstreams(const platform::IPAddress& ip);

// Whether `host` (a URL's host, without brackets) may be fetched from under `allowed`: a name
// listed matches itself, an entry ".example.com" matches example.com and every name under it,
// letters compared without regard to case and a trailing dot ignored; an empty list allows any.
bool IsAllowedUpstreamHost(std::string_view host, std::span<const std::string> allowed);
// The refusal of a host IsAllowedUpstreamHost does not allow: "upstream host <host> refused: it is
// not among the allowed upstream hosts"; none otherwise.
errors::Error RefuseUnlistedHost(std::string_view host, std::span<const std::string> allowed);

// Puts a policy in front of every socket libcurl opens for one direct transfer (each hop of a
// redirect chain is one): the resolved address actually about to be connected to is judged, and a
// refused one gets no socket (libcurl then tries the host's next address or fails to connect).
// Connections kept from earlier transfers of the handle were judged when they were opened. A
// transfer through a proxy has its upstream judged before (the transport does it) instead.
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
