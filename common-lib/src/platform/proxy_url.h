// The parts of a request URL that a proxy choice looks at, shared by the environment's and the
// system's proxy rules.
#pragma once

#include <string>
#include <string_view>

namespace platform::proxyurl {

struct Parts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::string port;    // the scheme's default port when the URL names none
};

// False when `url` is not an absolute URL.
bool Parse(const std::string& url, Parts& out);

// "localhost" and loopback addresses: always reached directly.
bool IsLoopbackHost(const std::string& host);

std::string Lower(std::string_view s);
std::string_view Trim(std::string_view s);

}  // namespace platform::proxyurl
