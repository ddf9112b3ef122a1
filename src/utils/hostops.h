// The host operations of the gateway (file system, disk, a network size probe). Each is a
// replaceable operation value: callers invoke it through this package, and a test or another
// platform may put its own implementation in place before requests are served.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "gateway/package_details.h"

namespace utils {

// Default implementations.
errors::Error DefaultRemovePathIfExists(const std::string& path);
// Size in MiB (rounded down) of every non-directory entry under `dir`; symbolic links are neither
// followed nor counted. The first entry that cannot be examined ends the walk; its error comes
// back with the size counted so far.
std::pair<std::int64_t, errors::Error> DefaultGetDirSizeInMB(const std::string& dir);
// The size a HEAD request reports for `url` (HTTP and HTTPS only, redirects followed), with the
// local upstreams the current configuration allows (none before a configuration is loaded).
errors::Result<std::uint64_t> DefaultGetDownloadSize(const std::string& url);
std::vector<gateway::PackageDetails> DefaultNormalizePackageLocations(const std::string& downloadDir,
                                                                      const std::vector<gateway::PackageDetails>& pkgs);
errors::Result<std::uint64_t> DefaultGetFreeDiskSpace(const std::string& path);

// The time limit of the size probe: an upstream that does not answer must not hold the download
// request for ever. A probe that runs out of time fails.
inline constexpr std::chrono::seconds kDownloadSizeTimeout{10};
// The size probe with an explicit time limit. Unless `allowLocalUpstreams`, no connection of the
// probe (redirects included) goes to a loopback, unspecified or link-local address.
errors::Result<std::uint64_t> GetDownloadSizeWithin(const std::string& url, std::chrono::milliseconds timeout,
                                                    bool allowLocalUpstreams);

// The replaceable operations.
inline std::function<errors::Error(const std::string&)> RemovePathIfExists = DefaultRemovePathIfExists;
inline std::function<std::pair<std::int64_t, errors::Error>(const std::string&)> GetDirSizeInMB = DefaultGetDirSizeInMB;
inline std::function<errors::Result<std::uint64_t>(const std::string&)> GetDownloadSize = DefaultGetDownloadSize;
inline std::function<std::vector<gateway::PackageDetails>(const std::string&, const std::vector<gateway::PackageDetails>&)>
    NormalizePackageLocations = DefaultNormalizePackageLocations;
inline std::function<errors::Result<std::uint64_t>(const std::string&)> GetFreeDiskSpace = DefaultGetFreeDiskSpace;

}  // namespace utils
