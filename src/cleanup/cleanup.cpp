#include "cleanup/cleanup.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <exception>
#include <iostream>

#include "runtime/util/fault.h"
#include "textfmt/textfmt.h"
#include "wire/codes.h"

namespace cleanup {

namespace {

struct ConfigView {
  const config::Config& c;
};

void FormatValue(textfmt::State& st, const ConfigView& v) {
  const auto& c = v.c;
  textfmt::WriteRecord(
      st, "PluginPath",
      std::vector<std::string>{c.PluginPath.Shutdown, c.PluginPath.ReloadConfig,
                               c.PluginPath.Statistics, c.PluginPath.Purging},
      "AgentPath", c.AgentPath.Data, "BrokerPath",
      std::vector<std::string>{c.BrokerPath.BrokerErrorsPath, c.BrokerPath.BrokerStatisticsPath},
      "LogLevel", std::string(c.LogLevel.Effective().Name), "MaxLogFileSizeInMB",
      c.MaxLogFileSizeInMB, "OldLogFileToKeep", c.OldLogFileToKeep, "DownloadPath", c.DownloadPath,
      "Hostname", c.Hostname, "Port", c.Port, "DownloadRetry", c.DownloadRetry,
      "DownloadRetryDelayInSeconds", c.DownloadRetryDelayInSeconds.count(), "MaxConcurrentRequests",
      c.MaxConcurrentRequests, "OldDownloadsToKeepInDays", c.OldDownloadsToKeepInDays,
      "MaxAllowedSizeInMB", c.MaxAllowedSizeInMB, "DBSyncTimeInSeconds",
      c.DBSyncTimeInSeconds.count(), "PrimaryHeaders", c.PrimaryHeaders, "EnableSecDescOnNamedPipe",
      c.EnableSecDescOnNamedPipe, "AllowLocalUpstreams", c.AllowLocalUpstreams,
      "AllowedUpstreamHosts", c.AllowedUpstreamHosts, "MaxDownloadRateInKBps",
      c.MaxDownloadRateInKBps, "ScrubRateInMBps", c.ScrubRateInMBps, "DefaultChecksumAlgo",
      c.DefaultChecksumAlgo, "OldDownloadsToKeepInDaysInt", c.OldDownloadsToKeepInDaysInt,
      "MaxAllowedSizeInMBInt", c.MaxAllowedSizeInMBInt);
}

// A retry cycle longer than a year is a typing error; holding it there keeps time arithmetic
// within the clock's range.
constexpr std::int64_t kMaxCycleSeconds = 365LL * 24 * 3600;

// downloadRetry x downloadRetryDelayInSeconds in seconds, held within a year either way.
std::int64_t retryCycleSeconds(const config::Config& cfg) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(cfg.DownloadRetry,
                             static_cast<std::int64_t>(cfg.DownloadRetryDelayInSeconds.count()),
                             &out)) {
    const bool negative = (cfg.DownloadRetry < 0) != (cfg.DownloadRetryDelayInSeconds.count() < 0);
    return negative ? -kMaxCycleSeconds : kMaxCycleSeconds;
  }
  return std::clamp(out, -kMaxCycleSeconds, kMaxCycleSeconds);
}

}  // namespace

std::string ConfigLine(const config::Config& cfg) {
  std::string line = textfmt::Sprintf("%+v", ConfigView{cfg});
  for (auto& ch : line) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  return line;
}

std::chrono::seconds Period(const config::Config& cfg) {
  const std::int64_t cycle = retryCycleSeconds(cfg);
  return cycle > 0 ? std::chrono::seconds(cycle) : kMinPeriod;
}

StaleDownloadCleanup::StaleDownloadCleanup(std::shared_ptr<logger::Log> log, config::ConfigPtr cfg,
                                           std::shared_ptr<model::Catalogue> cache,
                                           std::shared_ptr<model::Purger> purging,
                                           std::shared_ptr<inflight::Registry> registry)
    : config_(cfg ? std::move(cfg) : std::make_shared<const config::Config>()),
      log_(logger::OrDiscard(std::move(log))),
      catalogue_(std::move(cache)),
      purger_(std::move(purging)),
      registry_(std::move(registry)) {}

void StaleDownloadCleanup::CleanStaleDownloads(const contextutil::Context& ctx) {
  {
    const std::string line = ConfigLine(*config_) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  const auto period = Period(*config_);
  while (ctx.SleepFor(period)) {
    try {
      if (auto err = cleanStaleDownloads()) {
        log_->Error(config::kTxn, wire::kCleanupDownloadingFailed,
                    "failed to delete freezed downloading package with  error: %s", err);
      }
    } catch (...) {
      // A fault never ends the task; the next pass follows.
      log_->Error(config::kTxn, wire::kCleanupDownloadingFault,
                  "panic recovered in cleanupDownloading with error: %v, stack trace:  %s \n",
                  util::FaultText(std::current_exception()), util::StackTrace());
    }
  }
}

errors::Error StaleDownloadCleanup::cleanStaleDownloads() {
  try {
    return pass();
  } catch (...) {
    log_->Error(config::kTxn, wire::kCleanupDownloadingFault,
                "panic recovered in cleanupDownloading with error: %v, stack trace:  %s \n",
                util::FaultText(std::current_exception()), util::StackTrace());
    return {};
  }
}

errors::Error StaleDownloadCleanup::pass() {
  const util::Time now = util::Now();
  // A download that started "in the future" (the clock was set back since) starts now: it goes
  // stale one cycle from now, not once the clock has caught up.
  if (auto settled = catalogue_->SettleFutureTimes(now); settled && *settled > 0) {
    log_->Warn(
        config::kTxn,
        "%d package records had times in the future (the clock was set back): they count from now",
        *settled);
  }
  // A download counts as stale once it started a whole retry cycle ago, less 30 seconds.
  const util::Time expiry =
      now - std::chrono::seconds(retryCycleSeconds(*config_)) + std::chrono::seconds(30);
  log_->Info(config::kTxn, "currentTime %v downloadExpirationTime %v", now, expiry);
  auto stale = catalogue_->GetStaleDownloadingPackages(expiry);
  if (!stale)
    return textfmt::Errorf("failed to get stale downloading packages from DB with error: %s",
                           stale.error());
  if (registry_) {
    // A download still running here is slow, not stale: with a short retry cycle (the default
    // delay is 0) every running download would otherwise lose its record at each pass.
    std::erase_if(*stale, [&](const gateway::PackageDetails& p) {
      return registry_->HasContent(p.HashAlgorithm, p.Checksum);
    });
  }
  // Their number and first keys: a long list of whole records has no place in one log line.
  // Failed fetches age out here too, without waiting for the agent's purge request.
  if (auto err = purger_->DropFailedRecords()) {
    log_->Error(config::kTxn, wire::kFailedToDeletePackage,
                "failed to remove aged records with error %s", err);
  }
  log_->Info(config::kTxn, "deleting stale downloading packages %v",
             gateway::PackageListSummary{*stale});
  if (stale->empty()) {
    log_->Info(config::kTxn, "no stale downloading packages found");
    return {};
  }
  for (auto& pkg : *stale) {
    if (auto err = purger_->DeletePackage(pkg)) {
      log_->Error(config::kTxn, wire::kFailedToDeletePackage,
                  "failed to delete filepackage with error %s", err);
    }
  }
  return {};
}

}  // namespace cleanup
