// The "/download/" decision: whether a package is served, being fetched, refused, or must be
// fetched now, in a fixed order.
#include "server/download_service.h"

#include <algorithm>
#include <map>
#include <span>

#include "gateway/package_details.h"
#include "runtime/io/io.h"
#include "textfmt/textfmt.h"
#include "utils/checksum_algo.h"
#include "utils/headers.h"
#include "wire/codes.h"

namespace server {
namespace {

// The URL text as a byte stream, for digesting it.
class TextReader final : public io::Reader {
 public:
  // Holds a view, not a copy, so the text handed in must outlive the reader; Decide passes the
  // request's URL.
  explicit TextReader(std::string_view s) : s_(s) {}
  // Hands out the text in pieces no larger than `buf` and drops each piece from the front of `s_`.
  // A 10-character URL read through a 4-byte buffer comes as 4, 4 and 2 bytes, and the next call
  // fails with the end of the stream. An empty text ends at the first call.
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

// What names a package of checksum type NONE: its URL, then each credential header the fetch
// would send upstream ("\n" name ": " value, by canonical name), so an answer fetched with one
// endpoint's cookie or token is never served to an endpoint holding other ones (or none). Without
// credentials it is the URL alone, the digest packages stored before kept.
std::string noneIdentity(const std::string& url, const model::HeaderMap& headers,
                         const std::vector<std::string>& primaryHeaders) {
  std::map<std::string, std::string> forwarded;
  utils::ForwardHeaders(forwarded, headers, primaryHeaders);
  std::string text = url;
  for (const auto& [name, value] : forwarded) {
    if (gateway::IsCredentialHeader(name))
      text.append("\n").append(name).append(": ").append(value);
  }
  return text;
}

// `code` is kept as a view, so it must name text that outlives the outcome, such as the constants
// passed here.
DownloadOutcome Refused(std::string_view code, std::string message, int httpStatus) {
  DownloadOutcome o;
  o.kind = DownloadOutcome::Kind::Refused;
  o.code = code;
  o.message = std::move(message);
  o.httpStatus = httpStatus;
  return o;
}

DownloadOutcome Reported(model::PackageLookup package, std::string message, int httpStatus) {
  DownloadOutcome o;
  o.kind = DownloadOutcome::Kind::Reported;
  o.package = std::move(package);
  o.message = std::move(message);
  o.httpStatus = httpStatus;
  return o;
}

// The state is set to Hosted whatever the lookup said, since content hosted for another URL is
// answered through here too. `httpStatus` stays 0.
DownloadOutcome Redirected(std::string fileURL) {
  DownloadOutcome o;
  o.kind = DownloadOutcome::Kind::Redirect;
  o.package = {model::PackageState::Hosted, std::move(fileURL)};
  return o;
}

// Shared by three cases: a package found downloading, a request that joined a running fetch, and a
// fetch StartFetch has just queued. The 404 tells the client that nothing is served yet.
DownloadOutcome BeingDownloaded(model::PackageLookup package) {
  return Reported(std::move(package), "package is being downloaded", 404);
}

// A fetch was started or joined. When the last one was stopped by a fault of this machine that
// still holds (a full volume, a folder that cannot be written), the request is told that, as a
// refusal for want of disk space is, while the fetch is tried again.
DownloadOutcome Started(model::PackageLookup package, const std::string& url,
                        const std::string& endpointId) {
  if (package.faultCode.empty()) return BeingDownloaded(std::move(package));
  const std::string_view code = package.faultCode == wire::kNotEnoughDiskSpace
                                    ? wire::kNotEnoughDiskSpace
                                    : wire::kDownloadFolderUnusable;
  return Refused(code,
                 textfmt::Sprintf("endpointID %s downloading url %s from gateway - %s", endpointId,
                                  url, package.faultText),
                 500);
}

}  // namespace

errors::Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True")
    return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False")
    return false;
  return errors::Fail(textfmt::Sprintf("parsing %q: invalid syntax", text));
}

errors::Error ValidateDownloadRequestHeaders(const std::string& url, const std::string& endpointId,
                                             const std::string& hostName,
                                             const std::string& checksumType,
                                             const std::string& checksumValue) {
  if (url.empty() || endpointId.empty() || hostName.empty()) {
    return textfmt::Errorf(
        "invalid parameter passed in request header url: %s endpointID: %s hostName: %s ", url,
        endpointId, hostName);
  }
  if (checksumType.empty() || checksumType == "NONE") return {};
  // A value that is not the digest's hexadecimal text of its type names no content: it is refused
  // before it can name a folder, a record or a fetch.
  const auto type = utils::ValidateChecksumAlgo(checksumType);
  if (checksumValue.empty() || !type || !utils::CanonicalChecksumValue(*type, checksumValue)) {
    return textfmt::Errorf(
        "invalid parameter passed in request header for checksumType %s checksumValue: %s",
        checksumType, checksumValue);
  }
  return {};
}

DownloadService::DownloadService(DownloadServiceParts parts)
    : config_(std::move(parts.config)),
      log_(logger::OrDiscard(std::move(parts.log))),
      manager_(std::move(parts.manager)),
      checksums_(std::move(parts.checksums)),
      reporter_(std::move(parts.reporter)),
      reportNoSpace_(std::move(parts.reportNoSpace)),
      sizeProbe_(std::move(parts.sizeProbe)),
      env_(parts.env ? parts.env : platform::Env::Default()),
      stats_(parts.stats) {}

DownloadOutcome DownloadService::Decide(const Request& r) {
  using model::PackageState;
  const std::string& url = r.Header("url");
  const std::string& typeText = r.Header("checksumType");
  const std::string& checksumValue = r.Header("checksumValue");
  const std::string& endpointId = r.Header("endpointID");
  const std::string& hostName = r.Header("hostName");
  const std::string& forceText = r.Header("forceDownload");

  // Refused before it is logged, stored or fetched: no upstream needs a longer one, and each byte
  // of it would otherwise be kept in a record and repeated in log lines.
  if (url.size() > kMaxURLLength) {
    return Refused(gateway::kStatusDoesNotExists,
                   textfmt::Sprintf("url is longer than %d bytes", kMaxURLLength), 414);
  }

  bool force = false;
  if (!forceText.empty()) {
    auto parsed = ParseBool(forceText);
    if (!parsed) {
      return Refused(
          wire::kInvalidForceDownload,
          textfmt::Sprintf("Failed to convert forceDownload flag to boolean with error: %s",
                           parsed.error()),
          400);
    }
    force = *parsed;
  }

  log_->Info(endpointId,
             "received request: url: %v endpointID: %v hostName: %v checksumType: %v "
             "checksumValue: %v forcedownload %v",
             url, endpointId, hostName, typeText, checksumValue, forceText);

  auto type = utils::ValidateChecksumAlgo(typeText);
  if (!type) {
    return Refused(
        gateway::kStatusDoesNotExists,
        textfmt::Sprintf(
            "checksum validation failed for checksumType: %s checksumValue %s with error: %s",
            typeText, checksumValue, type.error()),
        412);
  }
  const std::string T = type->Name;
  log_->Info(config::kTxn, "checksum %+v", *type);

  if (auto err = ValidateDownloadRequestHeaders(url, endpointId, hostName, T, checksumValue)) {
    return Refused(gateway::kStatusDoesNotExists, err.Text(), 412);
  }

  // Queued: the writer logs a failed write with "ErrClientStats".
  CountRequest(*stats_, endpointId);

  // One spelling per content: upper and lower case are one fetch and one file.
  std::string V = utils::CanonicalChecksumValue(*type, checksumValue).value_or(std::string());
  if (T == "NONE") {
    const std::string identity = noneIdentity(url, r.HeaderMap(), config_->PrimaryHeaders);
    TextReader in(identity);
    auto sum = checksums_ ? checksums_->Calculate(in)
                          : errors::Result<std::string>(errors::Fail("no checksum service"));
    if (!sum) return Refused(gateway::kStatusDoesNotExists, "something went wrong", 500);
    V = *sum;
  }

  model::PackageLookup package = manager_->LookUpPackage(url, V, T, endpointId);
  log_->Info(endpointId, "current status of package is %s", model::StateText(package));

  if (package.state == PackageState::Hosted && !package.fileURL.empty())
    return Redirected(std::move(package.fileURL));
  // The same content hosted for another URL (a signed URL of another endpoint, a mirror, another
  // name): served from the stored bytes, with nothing fetched. "forceDownload" fetches this URL.
  if (!force) {
    if (std::string hosted = manager_->ServeHostedContent(url, V, T, endpointId); !hosted.empty()) {
      return Redirected(std::move(hosted));
    }
  }

  if (force && !manager_->IsExistsInCache(T, V, url)) {
    log_->Info(endpointId, "starting to force download endpointID: %s checksum: %s url: %s ",
               endpointId, V, url);
  } else if (package.state == PackageState::Downloading) {
    return BeingDownloaded(std::move(package));
  } else if (package.state == PackageState::Blacklisted) {
    return Reported(std::move(package), "package is black listed", 422);
  } else if (package.state != PackageState::Missing) {
    return Refused(gateway::kStatusDoesNotExists, "something went wrong", 500);
  }
  // A fetch of the same content is queued or running already: the request joins it, with no size
  // probe (the content is being fetched either way) and no worker of its own.
  if (manager_->JoinDownload(url, V, T, endpointId, r.HeaderMap(), force))
    return Started(std::move(package), url, endpointId);

  DownloadOutcome o;
  o.kind = DownloadOutcome::Kind::Fetch;
  o.fetch = PendingDownload{url, std::move(V), T, endpointId, std::move(package), force};
  return o;
}

DownloadOutcome DownloadService::StartFetch(const PendingDownload& p, const Request& r) {
  const std::string& url = p.url;
  const std::string& endpointId = p.endpointId;
  auto size = sizeProbe_->DownloadSize(url);
  if (!size) {
    log_->Warn(endpointId, "Download size could not be determined, but will attempt download: %s",
               size.error());
  } else {
    log_->Debug(endpointId, "Download size amounts to %d bytes for url %s", *size, url);
    const std::uint64_t sizeMB = *size / 1048576;
    const auto limit = static_cast<std::uint64_t>(config_->MaxAllowedSizeInMBInt);
    if (sizeMB > limit) {
      return refuseFetch(p, wire::kDownloadSizeTooLarge,
                         textfmt::Sprintf("download package size is %dMB, MaxAllowed size is %dMB",
                                          sizeMB, config_->MaxAllowedSizeInMBInt));
    }
    auto free = env_->FreeDiskSpace(config_->DownloadPath);
    if (!free) {
      log_->Warn(endpointId,
                 "Disc Space Free could not be determined, but will attempt download: %s",
                 free.error());
    } else {
      log_->Debug(endpointId, "Disc Space Free amounts to %d bytes", *free);
      if (*free < *size) {
        return refuseFetch(
            p, wire::kNotEnoughDiskSpace,
            textfmt::Sprintf(
                "gateway does not have enough space to fetch package, disc space free %d "
                "bytes, package size %d bytes",
                *free, *size));
      }
    }
  }

  // The download outlives this request: it is queued with its own copy of the headers. A package
  // already queued or being fetched under this URL is not queued again.
  manager_->StartDownload(url, p.checksum, p.checksumType, endpointId, r.HeaderMap(), p.force);
  return Started(p.package, url, endpointId);
}

DownloadOutcome DownloadService::refuseFetch(const PendingDownload& p, std::string_view code,
                                             const std::string& message) {
  const std::string text = textfmt::Sprintf("endpointID %s downloading url %s from gateway - %s",
                                            p.endpointId, p.url, message);
  log_->Error(p.endpointId, code, "%s", text);
  // A full volume refuses every request until room is made: the agent is told once.
  const bool report = code != wire::kNotEnoughDiskSpace || !reportNoSpace_ || reportNoSpace_();
  if (reporter_ && report)
    reporter_(textfmt::Sprintf("%s : %s", code, text), std::string(config::kTxn));
  return Refused(code, text, 500);
}

}  // namespace server
