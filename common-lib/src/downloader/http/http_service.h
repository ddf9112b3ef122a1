// The HTTP implementation of the downloader.
#pragma once

#include <cstdint>
#include <memory>

#include "downloader/downloader.h"
#include "webClient/webclient.h"

namespace downloader::http {

// A downloader whose attempts go through one shared client service of the given kind
// (webClient::kTLSClientType for the TLS client) built from `clientConf`.
std::shared_ptr<downloader::Service> New(webClient::ClientConfig clientConf,
                                         std::int64_t clientType);

// How long a package download may go without receiving anything before it fails.
inline constexpr std::int64_t kStallTimeoutSecond = 60;

// The client settings for package downloads: no proxy, 100 idle connections (10 per host) kept one
// minute, no limit on a whole attempt but a stall limit of kStallTimeoutSecond (waiting for the
// answer or during the body), 100 s to connect and for the TLS handshake, certificates verified.
webClient::ClientConfig PackageDownloadClientConfig();

}  // namespace downloader::http
