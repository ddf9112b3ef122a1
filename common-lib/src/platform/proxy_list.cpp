#include "platform/proxy_list.h"

#include <cctype>
#include <vector>

#include "platform/proxy_url.h"

namespace platform {
namespace {

using proxyurl::Lower;

std::vector<std::string_view> Split(std::string_view list, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < list.size()) {
    const std::size_t end = list.find_first_of(separators, pos);
    const std::string_view item =
        list.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!item.empty()) out.push_back(item);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

// '*' stands for any run of characters, everything else for itself (case already folded).
bool WildcardMatch(std::string_view pattern, std::string_view text) {
  // starP remembers the latest '*' and starT the text position up to which it has swallowed
  // characters.
  std::size_t p = 0, t = 0, starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      // On a mismatch the latest '*' takes one more character and matching resumes after it. With
      // "*.example.com" and "a.b.example.com" the first dot fits but 'e' meets 'b', so the star
      // grows until it holds "a.b". Earlier stars need no second try.
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Splits "host:port", "[v6]:port", "[v6]" or a bare host (a bare IPv6 address has no port).
void SplitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  port = {};
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos) {
      host = s;
      return;
    }
    host = s.substr(1, close - 1);
    if (close + 1 < s.size() && s[close + 1] == ':') port = s.substr(close + 2);
    return;
  }
  const auto colon = s.find(':');
  // A second colon means a bare IPv6 address such as "fe80::1", which is kept whole as the host.
  if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    return;
  }
  host = s;
}

bool Bypassed(std::string_view entry, const proxyurl::Parts& u) {
  std::string e = Lower(entry);
  if (e == "<local>")
    return u.host.find('.') == std::string::npos && u.host.find(':') == std::string::npos;
  std::string_view rest = e;
  if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
    if (rest.substr(0, sep) != u.scheme) return false;
    rest.remove_prefix(sep + 3);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view host, port;
  SplitHostPort(rest, host, port);
  if (host.empty()) return false;
  if (!port.empty() && port != "*" && port != u.port) return false;
  return WildcardMatch(host, u.host);
}

std::string ProxyURL(std::string_view server, std::string_view defaultScheme) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  std::string scheme(defaultScheme);
  if (const auto sep = server.find("://"); sep != std::string_view::npos) {
    scheme = Lower(server.substr(0, sep));
    server.remove_prefix(sep + 3);
  }
  std::string_view host, port;
  SplitHostPort(server, host, port);
  if (host.empty()) return {};
  // SplitHostPort strips the brackets from an IPv6 host; they go back on here, or the port could
  // not be told from the address.
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string out = scheme + "://" + (v6 ? "[" : "") + std::string(host) + (v6 ? "]" : "");
  // Without a port the settings mean the scheme's usual one; the HTTP client's default for
  // proxies (1080) would be wrong for http and https.
  if (port.empty()) {
    if (scheme == "http") port = "80";
    if (scheme == "https") port = "443";
  }
  // A server of another scheme, such as socks4, that names no port is returned without one.
  if (!port.empty()) out += ":" + std::string(port);
  return out;
}

}  // namespace

std::string ProxyFromSettingsLists(const std::string& url, std::string_view proxyList,
                                   std::string_view bypassList) {
  proxyurl::Parts u;
  if (!proxyurl::Parse(url, u) || u.host.empty() || proxyurl::IsLoopbackHost(u.host)) return {};
  for (const auto entry : Split(bypassList, "; \t\r\n,")) {
    if (Bypassed(entry, u)) return {};
  }
  std::string_view forScheme, forAll, socks;
  bool haveScheme = false, haveAll = false, haveSocks = false;
  for (const auto entry : Split(proxyList, "; \t\r\n")) {
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (!haveAll) forAll = entry, haveAll = true;
      continue;
    }
    const std::string key = Lower(entry.substr(0, eq));
    const std::string_view server = entry.substr(eq + 1);
    if (key == u.scheme && !haveScheme) forScheme = server, haveScheme = true;
    if (key == "socks" && !haveSocks) socks = server, haveSocks = true;
  }
  if (haveScheme) return ProxyURL(forScheme, "http");
  if (haveAll) return ProxyURL(forAll, "http");
  if (haveSocks) return ProxyURL(socks, "socks4");
  return {};
}

}  // namespace platform
