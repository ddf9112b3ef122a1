/*
 * Classifies IP addresses as local or not, and applies a policy to the sockets libcurl is about to
 * open. Install registers Open on the handle with the guard itself as user data; Open then asks
 * the policy and either refuses the socket or creates it through the platform layer. A refusal
 * stays in the guard, so the transfer's caller can report it instead of a bare connect error.
 */
#include "webClient/address_policy.h"

#include "textfmt/textfmt.h"

namespace webClient {
namespace {

bool IsLocalV4(const std::uint8_t* a) {
  return a[0] == 127 || a[0] == 0 || (a[0] == 169 && a[1] == 254);
}

}  // namespace

bool IsLocalAddress(const platform::IPAddress& ip) {
  const auto& b = ip.bytes;
  if (ip.IsV4()) return IsLocalV4(b.data());
  if (ip.size != 16) return false;
  bool zeroTo14 = true;  // the first 15 bytes all zero: "::" or "::1" when the last is 0 or 1
  for (std::size_t i = 0; i < 15; ++i) zeroTo14 = zeroTo14 && b[i] == 0;
  if (zeroTo14 && (b[15] == 0 || b[15] == 1)) return true;
  // The mask keeps the top two bits, so second bytes 0x80 to 0xbf match.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  bool mapped = b[10] == 0xff && b[11] == 0xff;  // ::ffff:a.b.c.d
  for (std::size_t i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  return mapped && IsLocalV4(b.data() + 12);
}

errors::Error RefuseLocalUpstreams(const platform::IPAddress& ip) {
  if (!IsLocalAddress(ip)) return {};
  return textfmt::Errorf("upstream address %s refused: loopback and link-local upstreams are not allowed",
                         platform::IPAddressText(ip));
}

void AddressGuard::Install(CURL* h) {
  if (!policy_) return;
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &AddressGuard::Open);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
}

curl_socket_t AddressGuard::Open(void* self, curlsocktype, struct curl_sockaddr* address) {
  auto* guard = static_cast<AddressGuard*>(self);
  // Only IP connections are judged; libcurl opens no other kind unless told to.
  if (const auto ip = platform::SocketAddressIP(&address->addr, address->addrlen)) {
    if (auto refused = guard->policy_(*ip)) {
      // Later refusals, for the host's other addresses, do not replace the first.
      if (!guard->refusal_) guard->refusal_ = std::move(refused);
      return CURL_SOCKET_BAD;
    }
  }
  const std::intptr_t s = platform::OpenSocket(address->family, address->socktype, address->protocol);
  return s == platform::kBadSocket ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(s);
}

}  // namespace webClient
