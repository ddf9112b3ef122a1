/*
 * Reduces URLs and hosts to one comparable form, so that the proxy rules can match them by plain
 * string comparison.
 */
#include "platform/proxy_url.h"
#include "runtime/util/ascii.h"

#include <boost/asio/ip/address.hpp>

#include <cctype>

#include "webClient/url.h"

namespace platform::proxyurl {

std::string Lower(std::string_view s) { return util::ToLower(std::string(s)); }

// The result is a view into the caller's text. The casts matter because isspace is undefined for
// negative char values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool Parse(const std::string& url, Parts& out) {
  auto p = webClient::ParseURL(url);
  if (!p) return false;
  out.scheme = p->Scheme;
  out.host = Lower(p->Host);
  out.port = p->Port;
  return true;
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  // With an error code, a host name that is no address yields false instead of an exception.
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

}  // namespace platform::proxyurl
