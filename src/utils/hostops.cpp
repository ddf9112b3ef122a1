#include "utils/hostops.h"

#include <curl/curl.h>

#include <cctype>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

#include "config/config.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "textfmt/textfmt.h"
#include "webClient/address_policy.h"

namespace utils {

namespace fs = std::filesystem;

errors::Error DefaultRemovePathIfExists(const std::string& path) {
  std::error_code ec;
  const fs::path target = platform::ToFsPath(path);
  const auto st = fs::symlink_status(target, ec);
  if (!ec && st.type() == fs::file_type::not_found) return {};
  if (ec && (ec == std::errc::no_such_file_or_directory)) return {};
  // It exists, or the look-up failed for another reason: try to remove it either way.
  std::error_code rm;
  fs::remove_all(target, rm);
  if (rm) return textfmt::Errorf("failed to delete file saved at location: %s with error: %s", path, rm.message());
  return {};
}

std::pair<std::int64_t, errors::Error> DefaultGetDirSizeInMB(const std::string& dir) {
  std::uint64_t total = 0;
  auto result = [&](errors::Error err) {
    return std::pair<std::int64_t, errors::Error>{static_cast<std::int64_t>(total / (1024 * 1024)), std::move(err)};
  };
  std::error_code ec;
  const fs::path root = platform::ToFsPath(dir);
  // The download directory itself may be a symbolic link (or a junction) to where the packages
  // really are: it is measured on its target. Links below it are still neither followed nor
  // counted.
  auto rootStatus = fs::symlink_status(root, ec);
  if (ec) return result(textfmt::Errorf("lstat %s: %s", dir, ec.message()));
  if (rootStatus.type() == fs::file_type::symlink) {
    rootStatus = fs::status(root, ec);
    if (ec) return result(textfmt::Errorf("stat %s: %s", dir, ec.message()));
  }
  if (rootStatus.type() == fs::file_type::not_found) {
    return result(textfmt::Errorf("lstat %s: %s", dir, std::make_error_code(std::errc::no_such_file_or_directory).message()));
  }
  if (rootStatus.type() == fs::file_type::regular) {
    auto size = fs::file_size(root, ec);
    if (ec) return result(textfmt::Errorf("lstat %s: %s", dir, ec.message()));
    total += size;
    return result({});
  }
  if (rootStatus.type() != fs::file_type::directory) return result({});
  // Directory symlinks are not followed (the iterator's default), and a symlink entry is never
  // resolved: its target may lie outside the tree or not exist at all.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return result(textfmt::Errorf("open %s: %s", dir, ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    const auto st = entry.symlink_status(ec);
    if (ec) return result(textfmt::Errorf("lstat %s: %s", platform::FromFsPath(entry.path()), ec.message()));
    if (st.type() != fs::file_type::regular) continue;
    const auto size = entry.file_size(ec);
    if (ec) return result(textfmt::Errorf("lstat %s: %s", platform::FromFsPath(entry.path()), ec.message()));
    total += size;
  }
  if (ec) return result(textfmt::Errorf("walk %s: %s", dir, ec.message()));
  return result({});
}

// ---- size probe ----

namespace {

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view reasonPhrase(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Keeps the status line of the last response (redirects are followed, so several may arrive).
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto* status = static_cast<std::string*>(user);
    std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
    status->assign(rest);
  }
  return size * n;
}

}  // namespace

errors::Result<std::uint64_t> GetDownloadSizeWithin(const std::string& url, std::chrono::milliseconds timeout,
                                                    bool allowLocalUpstreams) {
  curlGlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return errors::Fail(textfmt::Sprintf("Head %q: cannot create a request", url));
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string status;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // The size of the identity bytes is wanted, so no content coding is asked for; no header of the
  // endpoint's request goes along, and the Host is the upstream's own.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Only the web protocols: a URL from an endpoint must not reach file://, ftp:// or others.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &status);
  webClient::AddressPolicy policy;
  if (!allowLocalUpstreams) policy = webClient::RefuseLocalUpstreams;
  webClient::AddressGuard guard(policy);
  guard.Install(c);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (guard.Refusal()) return errors::Fail(textfmt::Sprintf("Head %q: %s", url, guard.Refusal()));
    const std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return errors::Fail(textfmt::Sprintf("Head %q: %s", url, why));
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code == 200) {
    curl_off_t length = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0) return static_cast<std::uint64_t>(length);
    return errors::Fail("Could not determine download size");
  }
  // The code and its reason phrase; HTTP/2 answers carry no phrase, so the usual one is supplied.
  std::string text = status;
  if (text.size() <= 3 || !text.starts_with(std::to_string(code))) {
    text = std::to_string(code);
    if (auto phrase = reasonPhrase(code); !phrase.empty()) text += " " + std::string(phrase);
  }
  return errors::Fail(textfmt::Sprintf("Status %s", text));
}

errors::Result<std::uint64_t> DefaultGetDownloadSize(const std::string& url) {
  const auto cfg = config::Get();
  return GetDownloadSizeWithin(url, std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadSizeTimeout),
                               cfg && cfg->AllowLocalUpstreams);
}

// ---- records and disk ----

namespace {

bool blank(std::string_view s) {
  for (char ch : s) {
    if (!std::isspace(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

}  // namespace

std::vector<gateway::PackageDetails> DefaultNormalizePackageLocations(const std::string& downloadDir,
                                                                      const std::vector<gateway::PackageDetails>& pkgs) {
  std::vector<gateway::PackageDetails> out = pkgs;
  for (auto& p : out) {
    if (blank(p.DownloadPath) && !blank(p.FileLocation)) {
      p.FileLocation = platform::JoinPath(downloadDir, p.FileLocation);
      p.DownloadPath = downloadDir;
    }
  }
  return out;
}

errors::Result<std::uint64_t> DefaultGetFreeDiskSpace(const std::string& path) { return platform::FreeDiskSpace(path); }

}  // namespace utils
