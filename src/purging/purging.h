// Purging keeps the download directory bounded: by age (packages no endpoint fetched for the
// configured number of days) and by size (least recently fetched packages first while the
// directory is above its cap). A removed package keeps its catalogue record, marked deleted.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "model/catalogue.h"
#include "inflight/registry.h"
#include "model/purging.h"
#include "platform/env.h"
#include "runtime/logger/logger.h"

namespace purging {

// The records with Deleted set (blacklisted URLs, removed packages) kept at most, whatever their
// age: a few tens of thousands of failing URLs at most cost a few hundred MiB even at the longest
// URL taken, where without a bound every failing request would be kept for good.
inline constexpr std::size_t kMaxDeletedRecords = 10000;

class PackagePurger final : public model::Purger {
 public:
  // With a registry, packages whose download is queued or running in this process are left alone.
  // Files are removed and measured through `env` (the platform's own when null).
  PackagePurger(std::shared_ptr<logger::Log> log, config::ConfigPtr cfg, std::shared_ptr<model::Catalogue> cache,
          std::shared_ptr<inflight::Registry> registry = nullptr, platform::Env* env = nullptr);

  errors::Error CleanUp() override;
  errors::Error DeletePath(const std::string& path) override;
  errors::Error DeletePackage(gateway::PackageDetails& pkg) override;
  std::pair<std::int64_t, errors::Error> DownloadDirSizeInMB() override;
  void ForceCleanUp() override;
  // Removes the records with Deleted set that no endpoint asked for within the retention period
  // (oldDownloadsToKeepInDays, as the packages themselves), and beyond `keepAtMost` the least
  // recently accessed of the rest. A blacklisted URL asked for again after that is fetched again.
  errors::Error DropFailedRecords() override;
  errors::Error DropFailedRecords(std::size_t keepAtMost);

  const config::ConfigPtr& Cfg() const { return config_; }
  const std::shared_ptr<model::Catalogue>& Catalogue() const { return catalogue_; }

 private:
  void forceCleanUp();
  // What a size pass weighs against the cap: the download folder without the temporary files of
  // fetches queued or running in this process (they are no hosted package a pass could remove).
  std::pair<std::int64_t, errors::Error> hostedSizeInMB();
  std::int64_t inFlightBytes() const;
  bool inFlight(const gateway::PackageDetails& pkg) const;
  // Another live record of the content names the file `pkg` stands for.
  bool namedElsewhere(const gateway::PackageDetails& pkg) const;
  // The least recently accessed package that a size pass may remove; none when there is none.
  errors::Result<std::optional<gateway::PackageDetails>> oldestRemovable();

  config::ConfigPtr config_;
  std::shared_ptr<logger::Log> log_;
  std::shared_ptr<model::Catalogue> catalogue_;
  std::shared_ptr<inflight::Registry> registry_;
  platform::Env* env_;
};

}  // namespace purging
