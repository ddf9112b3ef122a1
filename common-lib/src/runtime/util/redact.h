// Hiding what a URL carries as a credential before it is shown: in log records, error reports and
// replies to the agent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// The URL as a log line may show it: the password of its user information and the values of its
// query (a signed URL's signature is a credential) replaced with "<redacted>", the fragment gone.
std::string RedactedURL(std::string_view url);

// Redacts, as RedactedURL does, every URL ("scheme://...", up to white space, a quote or a control
// byte) in `text` from `from` on, and the query values of every path with a query ("/a/b?sig=..."
// or "C:\\dl\\b?sig=...", a package location keeping its URL's query). Text without "://" or "?"
// is left as it is at the cost of two searches.
void RedactURLsIn(std::string& text, std::size_t from = 0);

// The text with its URLs redacted.
std::string RedactedText(std::string_view text);

}  // namespace util
