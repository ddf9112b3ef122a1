// The "/download/" handler: decides in a fixed order whether a package is served, being fetched,
// refused, or must be fetched now.
#include <algorithm>
#include <span>

#include "platform/platform.h"
#include "runtime/io/io.h"
#include "server/server.h"
#include "textfmt/textfmt.h"
#include "utils/checksum_algo.h"
#include "utils/layout.h"

namespace server {
namespace {

// The URL text as a byte stream, for digesting it.
class TextReader final : public io::Reader {
 public:
  explicit TextReader(std::string_view s) : s_(s) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override {
    if (s_.empty()) return errors::Fail(errors::EndOfStream());
    const std::size_t n = std::min(buf.size(), s_.size());
    std::copy_n(s_.data(), n, buf.data());
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

}  // namespace

errors::Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return errors::Fail(textfmt::Sprintf("parsing %q: invalid syntax", text));
}

errors::Error validateDownloadRequestHeaders(const std::string& url, const std::string& endpointId,
                                             const std::string& hostName, const std::string& checksumType,
                                             const std::string& checksumValue) {
  if (url.empty() || endpointId.empty() || hostName.empty()) {
    return textfmt::Errorf("invalid parameter passed in request header url: %s endpointID: %s hostName: %s ", url,
                           endpointId, hostName);
  }
  if (!checksumType.empty() && checksumType != "NONE" && checksumValue.empty()) {
    return textfmt::Errorf("invalid parameter passed in request header for checksumType %s checksumValue: %s",
                           checksumType, checksumValue);
  }
  return {};
}

void HTTPServer::download(Reply& w, const Request& r) {
  if (auto start = decideDownload(w, r)) {
    downloadWithSizeCheck(*start, w, r);
  }
}

std::optional<PendingDownload> HTTPServer::decideDownload(Reply& w, const Request& r) {
  const std::string& url = r.Header("url");
  const std::string& typeText = r.Header("checksumType");
  const std::string& checksumValue = r.Header("checksumValue");
  const std::string& endpointId = r.Header("endpointID");
  const std::string& hostName = r.Header("hostName");
  const std::string& forceText = r.Header("forceDownload");

  bool force = false;
  if (!forceText.empty()) {
    auto parsed = ParseBool(forceText);
    if (!parsed) {
      renderResponse(w, r, "InvalidForceDownload",
                     textfmt::Sprintf("Failed to convert forceDownload flag to boolean with error: %s", parsed.error()),
                     400);
      return std::nullopt;
    }
    force = *parsed;
  }

  Logger->Info(endpointId,
               "received request: url: %v endpointID: %v hostName: %v checksumType: %v checksumValue: %v forcedownload %v",
               url, endpointId, hostName, typeText, checksumValue, forceText);

  auto type = utils::ValidateChecksumAlgo(typeText);
  if (!type) {
    renderResponse(w, r, "DoesNotExists",
                   textfmt::Sprintf("checksum validation failed for checksumType: %s checksumValue %s with error: %s",
                                    typeText, checksumValue, type.error()),
                   412);
    return std::nullopt;
  }
  const std::string T = type->Name;
  Logger->Info(config::kTxn, "checksum %+v", *type);

  if (auto err = validateDownloadRequestHeaders(url, endpointId, hostName, T, checksumValue)) {
    renderResponse(w, r, "DoesNotExists", err.Text(), 412);
    return std::nullopt;
  }

  if (auto err = updateClientsLastRequestedTime(endpointId)) {
    Logger->Error(config::kTxn, "ErrClientStats", "Failed to update clients lastRequestedTime, endpointID: %s, error: %v  ",
                  endpointId, err);
  }

  std::string V = checksumValue;
  if (T == "NONE") {
    TextReader in(url);
    auto sum = ChecksumServiceImpl ? ChecksumServiceImpl->Calculate(in)
                                   : errors::Result<std::string>(errors::Fail("no checksum service"));
    if (!sum) {
      renderResponse(w, r, "DoesNotExists", "something went wrong", 500);
      return std::nullopt;
    }
    V = *sum;
  }

  auto [fileURL, status] = DownloadManagerFactoryImpl->IsFileExists(url, V, T, endpointId);
  Logger->Info(endpointId, "current status of package is %s", status);

  if (status == gateway::kStatusDownloaded && !fileURL.empty()) {
    redirectToFile(w, r, fileURL);
    return std::nullopt;
  }
  // The same content hosted for another URL (a signed URL of another endpoint, a mirror, another
  // name): served from the stored bytes, with nothing fetched. "forceDownload" fetches this URL.
  if (!force) {
    if (std::string hosted = DownloadManagerFactoryImpl->ServeHostedContent(url, V, T, endpointId); !hosted.empty()) {
      redirectToFile(w, r, hosted);
      return std::nullopt;
    }
  }

  if (force && !DownloadManagerFactoryImpl->IsExistsInCache(T, V, url)) {
    Logger->Info(endpointId, "starting to force download endpointID: %s checksum: %s url: %s ", endpointId, V, url);
  } else if (status == gateway::kStatusDownloading) {
    renderResponse(w, r, "Downloading", "package is being downloaded", 404);
    return std::nullopt;
  } else if (status == gateway::kStatusBlacklisted) {
    renderResponse(w, r, "Blacklisted", "package is black listed", 422);
    return std::nullopt;
  } else if (status != gateway::kStatusDoesNotExists) {
    renderResponse(w, r, "DoesNotExists", "something went wrong", 500);
    return std::nullopt;
  }
  // A fetch of the same content is queued or running already: the request joins it, with no size
  // probe (the content is being fetched either way) and no worker of its own.
  if (DownloadManagerFactoryImpl->JoinDownload(url, V, T, endpointId, r.HeaderMap(), force)) {
    renderResponse(w, r, status, "package is being downloaded", 404);
    return std::nullopt;
  }
  return PendingDownload{url, V, T, endpointId, status, force};
}

void HTTPServer::redirectToFile(Reply& w, const Request& r, const std::string& fileURL) {
  // The location is a file path, not a URL: any byte of it may be one that URLs give a meaning.
  const bool windows = platform::kPathSeparator == '\\';
  const std::string_view route = utils::kFileRoute;
  if (fileURL.starts_with(route) && fileURL.compare(route.size(), 1, "/") == 0) {
    // An absolute location's first slash follows the route's: the redirect's cleaning would keep
    // one of the two, and a path left clean spares it that pass.
    std::string target = EscapeFileLocation(std::string_view(fileURL).substr(route.size()), windows);
    target.insert(0, route.substr(0, route.size() - 1));
    Redirect(w, r, std::move(target), 302);
  } else {
    Redirect(w, r, EscapeFileLocation(fileURL, windows), 302);
  }
}

void HTTPServer::downloadWithSizeCheck(const PendingDownload& p, Reply& w, const Request& r) {
  const std::string& url = p.url;
  const std::string& endpointId = p.endpointId;
  auto size = Probe->DownloadSize(url);
  if (!size) {
    Logger->Warn(endpointId, "Download size could not be determined, but will attempt download: %s", size.error());
  } else {
    Logger->Debug(endpointId, "Download size amounts to %d bytes for url %s", *size, url);
    const std::uint64_t sizeMB = *size / 1048576;
    const auto limit = static_cast<std::uint64_t>(Cfg->MaxAllowedSizeInMBInt);
    if (sizeMB > limit) {
      sendError(endpointId, url, "DownloadSizeTooLarge",
                textfmt::Sprintf("download package size is %dMB, MaxAllowed size is %dMB", sizeMB,
                                 Cfg->MaxAllowedSizeInMBInt),
                w, r);
      return;
    }
    auto free = Env->FreeDiskSpace(Cfg->DownloadPath);
    if (!free) {
      Logger->Warn(endpointId, "Disc Space Free could not be determined, but will attempt download: %s", free.error());
    } else {
      Logger->Debug(endpointId, "Disc Space Free amounts to %d bytes", *free);
      if (*free < *size) {
        sendError(endpointId, url, "NotEnoughDiscSpace",
                  textfmt::Sprintf("gateway does not have enough space to fetch package, disc space free %d bytes, "
                                   "package size %d bytes",
                                   *free, *size),
                  w, r);
        return;
      }
    }
  }

  // The download outlives this request: it is queued with its own copy of the headers. A package
  // already queued or being fetched under this URL is not queued again.
  DownloadManagerFactoryImpl->StartDownload(url, p.checksum, p.checksumType, endpointId, r.HeaderMap(), p.force);
  renderResponse(w, r, p.status, "package is being downloaded", 404);
}

void HTTPServer::sendError(const std::string& endpointId, const std::string& url, const std::string& code,
                           const std::string& message, Reply& w, const Request& r) {
  const std::string text = textfmt::Sprintf("endpointID %s downloading url %s from gateway - %s", endpointId, url, message);
  Logger->Error(endpointId, code, "%s", text);
  if (errorDal) errorDal(textfmt::Sprintf("%s : %s", code, text), std::string(config::kTxn));
  renderResponse(w, r, code, text, 500);
}

}  // namespace server
