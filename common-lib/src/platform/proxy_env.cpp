// The environment's proxy choice, shared by every platform.
#include <curl/curl.h>

#include <boost/asio/ip/address.hpp>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/platform.h"

namespace platform {
namespace {

std::string Env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct UrlParts {
  std::string scheme, host, port;
};

bool Parse(const std::string& url, UrlParts& out) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  const auto get = [&](CURLUPart part, unsigned flags, std::string& dst) {
    char* v = nullptr;
    if (curl_url_get(h.get(), part, &v, flags) == CURLUE_OK && v) dst = v;
    curl_free(v);
  };
  get(CURLUPART_SCHEME, 0, out.scheme);
  get(CURLUPART_HOST, 0, out.host);
  get(CURLUPART_PORT, CURLU_DEFAULT_PORT, out.port);
  if (out.host.size() > 1 && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  out.host = Lower(out.host);
  return true;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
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
    entryPort = e.substr(colon + 1);
    e = e.substr(0, colon);
  }
  if (!entryPort.empty() && entryPort != port) return false;
  if (e.front() == '.') e.erase(0, 1);
  if (host == e) return true;
  return host.size() > e.size() && host.ends_with(e) && host[host.size() - e.size() - 1] == '.';
}

}  // namespace

std::string EnvironmentProxyForURL(const std::string& url) {
  UrlParts u;
  if (!Parse(url, u)) return {};
  const std::string scheme = Lower(u.scheme);
  std::string proxy;
  if (scheme == "http") {
    proxy = Env("HTTP_PROXY", "http_proxy");
  } else if (scheme == "https") {
    proxy = Env("HTTPS_PROXY", "https_proxy");
  }
  if (proxy.empty() || IsLoopback(u.host)) return {};
  const std::string noProxy = Env("NO_PROXY", "no_proxy");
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
