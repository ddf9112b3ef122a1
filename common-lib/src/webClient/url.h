// URL helpers of the HTTP client (parsing and reference resolution on libcurl's URL parser).
#pragma once

#include <string>

#include "errors/error.h"

namespace webClient {

struct URLParts {
  std::string Scheme;    // lower case
  std::string Host;      // without brackets
  std::string Port;      // the port in effect (the scheme's default when none is written)
  std::string HostPort;  // host and port as written in the URL
};

// Parses an absolute URL of any scheme; fails with `parse "<url>": <reason>`.
errors::Result<URLParts> ParseURL(const std::string& url);

// Whether two absolute URLs have one origin: the same scheme, host (in any letter case) and port
// in effect. A URL that does not parse shares an origin with none.
bool SameOrigin(const std::string& a, const std::string& b);

// The absolute URL that `ref` (a Location value) names relative to `base`.
errors::Result<std::string> ResolveReference(const std::string& base, const std::string& ref);

// The URL without its query and fragment.
std::string StripQuery(const std::string& url);

}  // namespace webClient
