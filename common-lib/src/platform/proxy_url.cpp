#include "platform/proxy_url.h"
#include "runtime/util/ascii.h"

#include <curl/curl.h>

#include <boost/asio/ip/address.hpp>

#include <cctype>
#include <memory>

namespace platform::proxyurl {

std::string Lower(std::string_view s) { return util::ToLower(std::string(s)); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool Parse(const std::string& url, Parts& out) {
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
  out.scheme = Lower(out.scheme);
  out.host = Lower(out.host);
  return true;
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

}  // namespace platform::proxyurl
