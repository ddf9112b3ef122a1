// Default host probes of the download service: the upstream size (HEAD request, bounded in time)
// and the free space of the download directory.
#include <curl/curl.h>

#include <mutex>

#include "platform/platform.h"
#include "server/server.h"
#include "textfmt/textfmt.h"

namespace server {
namespace {

// A probe that hangs must not hold a request forever: one that runs out of time is a failed probe
// and the download is attempted anyway.
constexpr long kProbeTimeoutMs = 10000;

std::string ReasonPhrase(long code) {
  switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

errors::Result<std::uint64_t> DefaultGetDownloadSize(const std::string& url) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (!h) return errors::Fail("could not create an HTTP client");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kProbeTimeoutMs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  const CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) return errors::Fail(textfmt::Sprintf("Head %q: %s", url, curl_easy_strerror(rc)));
  if (code != 200) {
    const std::string reason = ReasonPhrase(code);
    return errors::Fail(textfmt::Sprintf("Status %s", reason.empty() ? std::to_string(code)
                                                                      : std::to_string(code) + " " + reason));
  }
  if (length <= 0) return errors::Fail("Could not determine download size");
  return static_cast<std::uint64_t>(length);
}

errors::Result<std::uint64_t> DefaultGetFreeDiskSpace(const std::string& path) { return platform::FreeDiskSpace(path); }

}  // namespace server
