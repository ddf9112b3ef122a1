// The size an upstream announces for a package, asked with a HEAD request before its download so
// that a package too large for the cap or the disk is refused at once. The request goes through
// the same HTTP client settings as the package downloads (proxy, TLS checks, the local-upstream
// rule), with a short time limit of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "errors/error.h"
#include "webClient/webclient.h"

namespace utils {

// An upstream that does not answer holds the download request a few seconds at most: past that
// the fetch starts all the same, and the bound its writes keep stands in for the probe's verdict.
inline constexpr std::chrono::seconds kDownloadSizeTimeout{3};

class SizeProbe {
 public:
  virtual ~SizeProbe() = default;
  // The Content-Length of a 200 answer to HEAD `url` (HTTP and HTTPS only, redirects followed).
  // Any other status fails with "Status <code> <reason>"; a missing or zero length fails with
  // "Could not determine download size".
  virtual errors::Result<std::uint64_t> DownloadSize(const std::string& url) = 0;
};

// The client settings of the probe: the package downloads' own with the probe's time limit.
webClient::ClientConfig SizeProbeClientConfig(
    bool allowLocalUpstreams, std::chrono::milliseconds timeout = kDownloadSizeTimeout);

// A probe over a client built from `client`.
std::shared_ptr<SizeProbe> NewSizeProbe(webClient::ClientConfig client);

}  // namespace utils
