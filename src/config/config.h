// The gateway configuration record and the process-wide store that holds the current one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "runtime/logger/logger.h"

namespace config {

// Request paths of the four control requests.
struct PluginPath {
  std::string Shutdown;      // "shutdown"
  std::string ReloadConfig;  // "reloadConfig"
  std::string Statistics;    // "statistics"
  std::string Purging;       // "purging"
};

// Request path of the error reports sent to the agent core.
struct AgentPath {
  std::string Data;  // "data"
};

struct BrokerPath {
  std::string BrokerErrorsPath;      // "brokerErrorsPath"
  std::string BrokerStatisticsPath;  // "brokerStatisticsPath"
};

// The scrub's rate when the file names none.
inline constexpr std::int64_t kDefaultScrubRateInMBps = 4;

// Immutable once published by the store; shared by reference among all tasks.
struct Config {
  config::PluginPath PluginPath;
  config::AgentPath AgentPath;
  config::BrokerPath BrokerPath;
  logger::LogLevel LogLevel;  // unset counts as INFO
  std::int64_t MaxLogFileSizeInMB = 0;
  std::int64_t OldLogFileToKeep = 0;
  std::string DownloadPath;
  std::string Hostname;
  std::int64_t Port = 0;
  std::int64_t DownloadRetry = 0;
  std::chrono::seconds DownloadRetryDelayInSeconds{0};
  std::int64_t MaxConcurrentRequests = 0;
  std::string OldDownloadsToKeepInDays;  // decimal integer held as text
  std::string MaxAllowedSizeInMB;        // decimal integer held as text
  std::chrono::seconds DBSyncTimeInSeconds{0};
  std::vector<std::string> PrimaryHeaders;
  bool EnableSecDescOnNamedPipe = false;
  std::string DefaultChecksumAlgo;
  // Package fetches and size probes may connect to loopback, unspecified and link-local
  // addresses; off by default, so that an endpoint cannot make the gateway read its own services
  // or the link's metadata service and hand the answer back.
  bool AllowLocalUpstreams = false;
  // The upstream hosts that may be fetched from at all (names, or ".example.com" for a domain and
  // the names under it), for a site that wants an allow-list; empty: any the address rule allows.
  std::vector<std::string> AllowedUpstreamHosts;
  // A cap on the rate of all upstream fetches of the process together, in KiB per second, so the
  // site's link keeps room for other traffic; 0 (or less): none. A reload applies it to fetches
  // already running.
  std::int64_t MaxDownloadRateInKBps = 0;
  // The rate at which the background scrub reads hosted files to hash them again, in MiB per
  // second, slow enough to leave the disk to the endpoints; 0 (or less): no scrub.
  std::int64_t ScrubRateInMBps = kDefaultScrubRateInMBps;
  // Derived when loaded, never read from the file.
  std::int64_t OldDownloadsToKeepInDaysInt = 0;
  std::int64_t MaxAllowedSizeInMBInt = 0;
};

using ConfigPtr = std::shared_ptr<const Config>;

// Decodes the first JSON value of `content` into a record (no defaults, no derived values).
errors::Result<Config> Decode(std::string_view content);

// Fills the derived integers (ParseStrAttributesToInt64).
void ParseStrAttributesToInt64(Config& cfg);

// The largest number of days and megabytes a configuration may give: a century, and 1 EiB. Beyond
// them a cut-off time or a byte count would leave the clock's or the counter's range.
inline constexpr std::int64_t kMaxDaysToKeep = 36500;
inline constexpr std::int64_t kMaxAllowedSizeInMB = std::int64_t{1} << 40;

// Refuses what the gateway must not run with: a number of days or megabytes outside
// -1 (the default) .. the limits above, also one too large to read at all, and a download folder
// that is a file system root or a system folder. Text that is no number keeps its default.
errors::Error CheckSettings(const Config& cfg);

// Loads the file at `path`, remembers the path for reloads, publishes the record and returns it.
errors::Result<ConfigPtr> LoadConfig(const std::string& path);
// Loads the remembered path again; a failure leaves the current record in place.
errors::Result<ConfigPtr> ReloadConfig();

// The configuration store.
class Store {
 public:
  // The current record; null before the first successful load.
  ConfigPtr Get() const;
  void ReplaceConfig(ConfigPtr cfg);

 private:
  std::atomic<ConfigPtr> current_;
};

// The process-wide store.
Store& sConfig();
// Shorthand for sConfig().Get().
inline ConfigPtr Get() { return sConfig().Get(); }

// Transaction identifier used by most log calls of the gateway.
inline constexpr std::string_view kTxn = "GATEWAY-PLUGIN";

}  // namespace config
