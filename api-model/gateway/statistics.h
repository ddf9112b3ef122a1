// The statistics reply to the agent core: what the gateway hosts and refuses, how big its download
// directory is, and the per-endpoint statistics gathered since the previous statistics request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "errors/error.h"
#include "gateway/client_details.h"
#include "gateway/package_details.h"

namespace gateway {

struct Statistics {
  std::int64_t DownloadFolderSizeInBytes = 0;
  std::vector<PackageDetails> HostedPackages;
  std::vector<PackageDetails> BlacklistedPackages;
  std::vector<ClientDetails> ClientStats;
};

// Compact JSON with the keys "downloadFolderSizeInBytes", "hostedPackages", "blacklistedPackages"
// and "clientStats", each left out when zero or empty; elements in their own JSON forms. '<', '>'
// and '&' are written as Unicode escapes, like every JSON text the gateway sends to the agent.
errors::Result<std::string> ToJSON(const Statistics& s);

void FormatValue(textfmt::State& st, const Statistics& s);

}  // namespace gateway
