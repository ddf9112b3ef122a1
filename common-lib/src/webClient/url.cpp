#include "runtime/util/ascii.h"
#include "webClient/url.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "textfmt/textfmt.h"

namespace webClient {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string Part(CURLU* h, CURLUPart part, unsigned flags) {
  char* v = nullptr;
  std::string out;
  if (curl_url_get(h, part, &v, flags) == CURLUE_OK && v) out = v;
  curl_free(v);
  return out;
}

}  // namespace

errors::Result<URLParts> ParseURL(const std::string& url) {
  UrlHandle h(curl_url(), &curl_url_cleanup);
  if (!h) return errors::Fail("out of memory");
  if (const CURLUcode rc =
          curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return errors::Fail(textfmt::Errorf("parse %q: %s", url, curl_url_strerror(rc)));
  }
  URLParts p;
  p.Scheme = Part(h.get(), CURLUPART_SCHEME, 0);
  p.Scheme = util::ToLower(std::move(p.Scheme));
  p.Host = Part(h.get(), CURLUPART_HOST, 0);
  p.HostPort = p.Host;
  if (const std::string written = Part(h.get(), CURLUPART_PORT, 0); !written.empty())
    p.HostPort += ":" + written;
  if (p.Host.size() > 1 && p.Host.front() == '[') p.Host = p.Host.substr(1, p.Host.size() - 2);
  p.Port = Part(h.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return p;
}

bool SameOrigin(const std::string& a, const std::string& b) {
  const auto x = ParseURL(a), y = ParseURL(b);
  if (!x || !y || x->Host.empty()) return false;
  return x->Scheme == y->Scheme && util::EqualFold(x->Host, y->Host) && x->Port == y->Port;
}

errors::Result<std::string> ResolveReference(const std::string& base, const std::string& ref) {
  UrlHandle h(curl_url(), &curl_url_cleanup);
  if (!h) return errors::Fail("out of memory");
  if (const CURLUcode rc =
          curl_url_set(h.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return errors::Fail(textfmt::Errorf("parse %q: %s", base, curl_url_strerror(rc)));
  }
  if (const CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, ref.c_str(),
                                        CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
      rc != CURLUE_OK) {
    return errors::Fail(
        textfmt::Errorf("failed to parse Location header %q: %s", ref, curl_url_strerror(rc)));
  }
  return Part(h.get(), CURLUPART_URL, 0);
}

std::string StripQuery(const std::string& url) {
  const auto cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

}  // namespace webClient
