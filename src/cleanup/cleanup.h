// The stale-download cleanup: a periodic task that removes packages whose download started
// longer ago than a full retry cycle should take and never finished.
#pragma once

#include <chrono>
#include <memory>
#include <ostream>

#include "config/config.h"
#include "model/catalogue.h"
#include "model/cleanup.h"
#include "inflight/registry.h"
#include "model/purging.h"
#include "runtime/logger/logger.h"

namespace cleanup {

// The pause between two passes when the retry cycle is zero or less (downloadRetry or
// downloadRetryDelayInSeconds not set or not positive). Taken literally, such a cycle would run
// passes back to back and keep a core busy; once a minute matches the time limit of one download
// attempt, the shortest time after which a download can be known to be stuck. A positive cycle is
// at least one second (whole seconds) and is used as it is.
inline constexpr std::chrono::seconds kMinPeriod{60};

// The pause between two passes for a configuration: downloadRetry x downloadRetryDelayInSeconds
// when positive (held within a year), kMinPeriod otherwise.
std::chrono::seconds Period(const config::Config& cfg);

class StaleDownloadCleanup final : public model::StaleCleanup {
 public:
  // With a registry, downloads queued or running in this process are never stale, however long
  // they take; only records left in progress by a process that died are removed.
  StaleDownloadCleanup(std::shared_ptr<logger::Log> log, config::ConfigPtr cfg,
                       std::shared_ptr<model::Catalogue> cache,
                       std::shared_ptr<model::Purger> purging,
                       std::shared_ptr<inflight::Registry> registry = nullptr);

  // Writes the configuration as one line to standard output, then runs a pass every Period until
  // `ctx` is cancelled; the first pass comes one period after the start.
  void CleanStaleDownloads(const contextutil::Context& ctx) override;

  // One pass. Faults are caught and logged; the pass then returns no error.
  errors::Error cleanStaleDownloads();

  const config::ConfigPtr& Cfg() const { return config_; }
  const std::shared_ptr<model::Purger>& Purging() const { return purger_; }

 private:
  errors::Error pass();

  config::ConfigPtr config_;
  std::shared_ptr<logger::Log> log_;
  std::shared_ptr<model::Catalogue> catalogue_;
  std::shared_ptr<model::Purger> purger_;
  std::shared_ptr<inflight::Registry> registry_;
};

// The one-line text of a configuration record written at the start of the task.
std::string ConfigLine(const config::Config& cfg);

}  // namespace cleanup
