/*
 * Decides whether an upstream may be contacted, by its address and by its host name. The address
 * checks look inside IPv6 forms that carry an IPv4 address, JudgeUpstreamAddress turns their
 * answers into a refusal, and RefuseLocalUpstreams supplies it with the machine's interface list,
 * cached under a mutex. AddressGuard hands a policy to libcurl as its socket-opening callback, so
 * the verdict falls on the address about to be connected to. The host name check compares text
 * alone and looks nothing up.
 */
#include "webClient/address_policy.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>

#include "textfmt/textfmt.h"

namespace webClient {
namespace {

bool IsLocalV4(const std::uint8_t* a) {
  return a[0] == 127 || a[0] == 0 || (a[0] == 169 && a[1] == 254);
}

platform::IPAddress V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  platform::IPAddress ip;
  ip.bytes = {a, b, c, d};
  ip.size = 4;
  return ip;
}

// The last group goes to the end of the address: {0xfd00, 0xec2, 0x254} sets bytes 0 to 3 to fd 00
// 0e c2 and bytes 14 and 15 to 02 54, which is fd00:ec2::254.
platform::IPAddress V6(
    std::initializer_list<std::uint16_t> groups) {  // leading groups, the rest 0 but the last
  platform::IPAddress ip;
  ip.size = 16;
  std::size_t i = 0;
  for (auto g : groups) {
    if (i + 1 == groups.size()) {
      ip.bytes[14] = static_cast<std::uint8_t>(g >> 8);
      ip.bytes[15] = static_cast<std::uint8_t>(g & 0xff);
    } else {
      ip.bytes[2 * i] = static_cast<std::uint8_t>(g >> 8);
      ip.bytes[2 * i + 1] = static_cast<std::uint8_t>(g & 0xff);
    }
    ++i;
  }
  return ip;
}

// The IPv4 address an IPv6 one carries as ::ffff:a.b.c.d or, through a NAT64 translator, as
// 64:ff9b::a.b.c.d; nothing for any other.
std::optional<platform::IPAddress> embeddedV4(const platform::IPAddress& ip) {
  if (ip.size != 16) return std::nullopt;
  const auto& b = ip.bytes;
  bool zero = true;
  for (std::size_t i = 0; i < 10; ++i) zero = zero && b[i] == 0;
  const bool mapped = zero && b[10] == 0xff && b[11] == 0xff;
  bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b;
  // Bytes 4 to 11 must be zero too, which makes the prefix the full 96 bits and leaves the last
  // four bytes as the IPv4 address.
  for (std::size_t i = 4; i < 12; ++i) nat64 = nat64 && b[i] == 0;
  if (!mapped && !nat64) return std::nullopt;
  return V4(b[12], b[13], b[14], b[15]);
}

const std::vector<platform::IPAddress>& metadataAddresses() {
  static const std::vector<platform::IPAddress> list = {
      V4(169, 254, 169, 254),    V4(169, 254, 170, 2), V4(100, 100, 100, 200),
      V4(168, 63, 129, 16),      V4(192, 0, 0, 192),   V6({0xfd00, 0xec2, 0x254}),
      V6({0xfd20, 0xce, 0x254}),
  };
  return list;
}

errors::Error refusal(const platform::IPAddress& ip, std::string_view why) {
  return textfmt::Errorf("upstream address %s refused: %s", platform::IPAddressText(ip), why);
}

std::string lowerName(std::string_view s) {
  std::string out(s);
  // The cast is needed because tolower is undefined for a negative char other than EOF.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace

bool IsLocalAddress(const platform::IPAddress& ip) {
  const auto& b = ip.bytes;
  if (ip.IsV4()) return IsLocalV4(b.data());
  if (ip.size != 16) return false;
  bool zeroTo14 = true;  // the first 15 bytes all zero: "::" or "::1" when the last is 0 or 1
  for (std::size_t i = 0; i < 15; ++i) zeroTo14 = zeroTo14 && b[i] == 0;
  if (zeroTo14 && (b[15] == 0 || b[15] == 1)) return true;
  // The mask keeps the top two bits of the second byte: fe80 to febf match, fec0 leaves 0xc0 and
  // does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  bool mapped = b[10] == 0xff && b[11] == 0xff;            // ::ffff:a.b.c.d
  for (std::size_t i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  return mapped && IsLocalV4(b.data() + 12);
}

bool IsMetadataAddress(const platform::IPAddress& ip) {
  const auto v4 = embeddedV4(ip);
  const platform::IPAddress& plain = v4 ? *v4 : ip;
  const auto& list = metadataAddresses();
  return std::find(list.begin(), list.end(), plain) != list.end();
}

bool IsOwnAddress(const platform::IPAddress& ip, std::span<const platform::IPAddress> own) {
  const auto v4 = embeddedV4(ip);
  for (const auto& o : own) {
    if (o == ip || (v4 && o == *v4)) return true;
  }
  return false;
}

errors::Error JudgeUpstreamAddress(const platform::IPAddress& ip,
                                   std::span<const platform::IPAddress> own) {
  if (IsLocalAddress(ip)) return refusal(ip, "loopback and link-local upstreams are not allowed");
  if (IsMetadataAddress(ip)) return refusal(ip, "metadata service addresses are not allowed");
  if (IsOwnAddress(ip, own)) return refusal(ip, "the gateway's own addresses are not allowed");
  return {};
}

std::vector<platform::IPAddress> OwnAddresses() {
  // Asked at every connection a refusing client opens: the list is read again at most every few
  // seconds, which costs one system call now and then instead of one per connection.
  constexpr auto kFresh = std::chrono::seconds(5);
  static std::mutex m;
  static std::vector<platform::IPAddress> list;
  static std::chrono::steady_clock::time_point readAt{};
  // Forces the first read, since a steady clock may start near zero and make the initial readAt
  // look fresh.
  static bool read = false;
  std::lock_guard lock(m);
  const auto now = std::chrono::steady_clock::now();
  if (!read || now - readAt >= kFresh) {
    if (auto fresh = platform::InterfaceAddresses()) list = std::move(*fresh);
    // Set after a failed read too, so the old list stays in use and the system is not asked again
    // for five seconds.
    readAt = now;
    read = true;
  }
  return list;
}

errors::Error RefuseLocalUpstreams(const platform::IPAddress& ip) {
  // The cheap verdicts first: the machine's list is read only for an address that passed them.
  if (IsLocalAddress(ip) || IsMetadataAddress(ip)) return JudgeUpstreamAddress(ip, {});
  const auto own = OwnAddresses();
  return JudgeUpstreamAddress(ip, own);
}

bool IsAllowedUpstreamHost(std::string_view host, std::span<const std::string> allowed) {
  if (allowed.empty()) return true;
  const std::string h = lowerName(host);
  for (const auto& entry : allowed) {
    std::string e = lowerName(entry);
    // Hosts arrive without brackets, so an entry "[::1]" is compared as "::1".
    if (e.size() >= 2 && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
    // A blank entry matches nothing, but it still makes the list non-empty, so it does not open
    // access to every host.
    if (e.empty() || e == ".") continue;
    if (e.front() != '.') {
      if (h == e) return true;
      continue;
    }
    const std::string_view domain = std::string_view(e).substr(1);
    // The entry's leading dot takes part in the suffix match: ".example.com" admits
    // "a.example.com" but not "badexample.com".
    if (h == domain || (h.size() > e.size() && h.ends_with(e))) return true;
  }
  return false;
}

errors::Error RefuseUnlistedHost(std::string_view host, std::span<const std::string> allowed) {
  if (IsAllowedUpstreamHost(host, allowed)) return {};
  return textfmt::Errorf("upstream host %s refused: it is not among the allowed upstream hosts",
                         host);
}

void AddressGuard::Install(CURL* h) {
  if (!policy_) return;
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &AddressGuard::Open);
  // libcurl keeps this bare pointer, and the guard holds its policy by reference, so both must
  // outlive the transfer.
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
}

curl_socket_t AddressGuard::Open(void* self, curlsocktype, struct curl_sockaddr* address) {
  auto* guard = static_cast<AddressGuard*>(self);
  // Only IP connections are judged; libcurl opens no other kind unless told to.
  if (const auto ip = platform::SocketAddressIP(&address->addr, address->addrlen)) {
    if (auto refused = guard->policy_(*ip)) {
      // libcurl may offer several addresses of one host; the first refusal is kept as the reason
      // to report.
      if (!guard->refusal_) guard->refusal_ = std::move(refused);
      return CURL_SOCKET_BAD;
    }
  }
  const std::intptr_t s =
      platform::OpenSocket(address->family, address->socktype, address->protocol);
  return s == platform::kBadSocket ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(s);
}

}  // namespace webClient
