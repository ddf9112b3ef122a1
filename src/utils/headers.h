// Carrying an endpoint's request headers through a download: forwarding them upstream and keeping
// them as text in the package record so an interrupted download can be resumed with them.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "model/model.h"

namespace downloader {
class Config;
}

namespace utils {

// Headers of the endpoint's own connection to the gateway, never sent upstream: the gateway's
// Host (virtual hosts and CDNs refuse it), the framing and connection management of that one hop,
// and Accept-Encoding (an upstream that honours it sends a coded body, and the stored file must be
// the identity bytes its checksum names).
inline constexpr std::array<std::string_view, 10> kNeverForwardedHeaders = {
    "Host",       "Content-Length", "Transfer-Encoding", "Trailer",
    "Connection", "Keep-Alive",     "Proxy-Connection",  "TE",
    "Upgrade",    "Accept-Encoding"};

// Whether `name` is one of kNeverForwardedHeaders, compared without regard to letter case.
bool IsNeverForwarded(std::string_view name);

// The gateway's own request headers (what a download request asks for and who asks), never sent
// upstream whatever primaryHeaders lists: they tell an upstream which endpoints ask for what, and
// the checksum fields would make another gateway answer as a mirror. The mirror sites of the
// downloader are sent the first three on purpose, by the downloader itself.
inline constexpr std::array<std::string_view, 6> kGatewayRequestHeaders = {
    "url", "checksumType", "checksumValue", "endpointID", "hostName", "forceDownload"};

// Whether `name` is one of kGatewayRequestHeaders, compared without regard to letter case.
bool IsGatewayRequestHeader(std::string_view name);

// Copies the request headers into `out` (one value per name, the last value winning), leaving out
// the names listed in `primaryHeaders`, kGatewayRequestHeaders and kNeverForwardedHeaders in any
// letter case.
void ForwardHeaders(std::map<std::string, std::string>& out, const model::HeaderMap& headers,
                    const std::vector<std::string>& primaryHeaders);

// The `primaryHeaders` of the current configuration record (none before a configuration is loaded).
std::vector<std::string> CurrentPrimaryHeaders();

// Puts the request headers into the downloader configuration, except the gateway's own request
// headers (kGatewayRequestHeaders and those named in the current configuration's primaryHeaders)
// and the never-forwarded ones, in any letter case (records written before these were held back
// may still carry them).
// Returns `cfg`.
downloader::Config& ApplyHeaders(downloader::Config& cfg, const model::HeaderMap& headers);

// The header map as one JSON object, keys in ascending byte order, no white space.
errors::Result<std::string> MapTOString(const model::HeaderMap& headers);
// Reads such a JSON object back; on failure the error comes with whatever had been read.
std::pair<model::HeaderMap, errors::Error> StringTOMap(const std::string& text);

}  // namespace utils
