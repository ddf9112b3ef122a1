// The environment's proxy choice, shared by every platform.
#include <boost/asio/ip/address.hpp>

#include <cstdlib>
#include <string_view>

#include "platform/platform.h"
#include "platform/proxy_url.h"

namespace platform {
namespace {

using proxyurl::Lower;
using proxyurl::Trim;

std::string Env(const char* upper, const char* lower) {
  // A variable that is set but empty counts as unset, so the lower-case name still gets its turn.
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

bool ParseV4(const std::string& text, std::uint32_t& out) {
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address_v4(text, ec);
  if (ec) return false;
  out = addr.to_uint();
  return true;
}

// True when one NO_PROXY entry covers host:port.
bool Matches(std::string_view entry, const std::string& host, const std::string& port) {
  std::string e = Lower(Trim(entry));
  if (e.empty()) return false;
  if (e == "*") return true;
  if (const auto slash = e.find('/'); slash != std::string::npos) {  // IPv4 CIDR block
    std::uint32_t net = 0, h = 0;
    const int bits = std::atoi(e.c_str() + slash + 1);
    if (!ParseV4(e.substr(0, slash), net) || !ParseV4(host, h)) return false;
    // A /0 block covers each IPv4 host and is answered here, because shifting a 32-bit value by 32
    // below would be undefined.
    if (bits <= 0) return bits == 0;
    const std::uint32_t mask = bits >= 32 ? 0xffffffffu : ~((1u << (32 - bits)) - 1);
    return (net & mask) == (h & mask);
  }
  // An entry may name a port: "example.com:8080" or "[::1]:8080".
  std::string entryPort;
  if (e.front() == '[') {
    const auto close = e.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < e.size() && e[close + 1] == ':') entryPort = e.substr(close + 2);
    e = e.substr(1, close - 1);
  } else if (const auto colon = e.rfind(':'); colon != std::string::npos && e.find(':') == colon) {
    // Just one colon marks a port; "::1" has several and stays whole as an address.
    entryPort = e.substr(colon + 1);
    e = e.substr(0, colon);
  }
  // An entry without a port covers all ports of the host.
  if (!entryPort.empty() && entryPort != port) return false;
  if (e.front() == '.') e.erase(0, 1);
  if (host == e) return true;
  // The character before the suffix must be a dot: "example.com" covers "api.example.com", but in
  // "badexample.com" that character is 'd', so it does not match.
  return host.size() > e.size() && host.ends_with(e) && host[host.size() - e.size() - 1] == '.';
}

}  // namespace

std::string EnvironmentProxyForURL(const std::string& url) {
  proxyurl::Parts u;
  if (!proxyurl::Parse(url, u)) return {};
  const std::string& scheme = u.scheme;
  std::string proxy;
  if (scheme == "http") {
    proxy = Env("HTTP_PROXY", "http_proxy");
  } else if (scheme == "https") {
    proxy = Env("HTTPS_PROXY", "https_proxy");
  }
  // Schemes other than http and https leave the proxy empty and so go direct.
  if (proxy.empty() || proxyurl::IsLoopbackHost(u.host)) return {};
  const std::string noProxy = Env("NO_PROXY", "no_proxy");
  // This view points into noProxy, which has to stay alive and unchanged during the loop.
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    if (Matches(rest.substr(0, comma), u.host, u.port)) return {};
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace platform
