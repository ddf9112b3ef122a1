#include "runtime/util/redact.h"

namespace util {
namespace {

constexpr std::string_view kRedacted = "<redacted>";

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Where a URL quoted in free text ends: white space, a quote or a control byte. "<" and ">" do
// not end it, so a text redacted once comes out of a second pass the same.
bool endsURL(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x20 || b == 0x7f || c == '"' || c == '\'' || c == '`';
}

}  // namespace

std::string RedactedURL(std::string_view url) {
  std::string out(url);
  const auto fragment = out.find('#');
  if (fragment != std::string::npos) out.erase(fragment);
  // scheme://user:password@host...: the password goes.
  if (const auto scheme = out.find("://"); scheme != std::string::npos) {
    const auto authorityEnd = out.find_first_of("/?", scheme + 3);
    const auto at =
        out.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
    if (at != std::string::npos && at > scheme) {
      const auto colon = out.find(':', scheme + 3);
      if (colon != std::string::npos && colon < at)
        out.replace(colon + 1, at - colon - 1, kRedacted);
    }
  }
  const auto query = out.find('?');
  if (query == std::string::npos) return out;
  std::string redacted = out.substr(0, query + 1);
  std::string_view rest = std::string_view(out).substr(query + 1);
  for (bool first = true; !rest.empty() || first; first = false) {
    const auto amp = rest.find('&');
    const std::string_view field = rest.substr(0, amp);
    if (!first) redacted += '&';
    const auto eq = field.find('=');
    // A field without a name may be a bare token: it goes whole.
    if (eq == std::string_view::npos) {
      if (!field.empty()) redacted += kRedacted;
    } else {
      redacted.append(field.substr(0, eq)).append("=").append(kRedacted);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return redacted;
}

static void redactSchemeURLs(std::string& text, std::size_t from) {
  for (std::size_t pos = text.find("://", from); pos != std::string::npos;
       pos = text.find("://", pos)) {
    std::size_t start = pos;
    while (start > from && isSchemeChar(text[start - 1])) --start;
    std::size_t end = pos + 3;
    while (end < text.size() && !endsURL(text[end])) ++end;
    if (start == pos) {  // "://" with no scheme before it: not a URL
      pos += 3;
      continue;
    }
    const std::string_view url = std::string_view(text).substr(start, end - start);
    // Only a URL with something to hide is rewritten; most lines quote none.
    if (url.find_first_of("@?#") == std::string_view::npos) {
      pos = end;
      continue;
    }
    std::string redacted = RedactedURL(url);
    text.replace(start, end - start, redacted);
    pos = start + redacted.size();
  }
}

// A path with a query that names no scheme: a request target ("/download/?x=1") or a package's
// location, which keeps the last segment of its URL, query included.
static void redactPathQueries(std::string& text, std::size_t from) {
  for (std::size_t q = text.find('?', from); q != std::string::npos; q = text.find('?', q + 1)) {
    std::size_t start = q;
    while (start > from && !endsURL(text[start - 1])) --start;
    std::size_t end = q + 1;
    while (end < text.size() && !endsURL(text[end])) ++end;
    const std::string_view token = std::string_view(text).substr(start, end - start);
    const auto slash = token.find_first_of("/\\");
    if (slash == std::string_view::npos || slash > q - start ||
        token.find("://") != std::string_view::npos) {
      q = end - 1;
      continue;
    }
    std::string redacted = RedactedURL(token);
    text.replace(start, end - start, redacted);
    q = start + redacted.size() - 1;
  }
}

void RedactURLsIn(std::string& text, std::size_t from) {
  redactSchemeURLs(text, from);
  redactPathQueries(text, from);
}

std::string RedactedText(std::string_view text) {
  std::string out(text);
  RedactURLsIn(out);
  return out;
}

}  // namespace util
