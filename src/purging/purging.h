// Purging keeps the download directory bounded: by age (packages no endpoint fetched for the
// configured number of days) and by size (least recently fetched packages first while the
// directory is above its cap). A removed package keeps its catalogue record, marked deleted.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "model/catalogue.h"
#include "inflight/registry.h"
#include "model/purging.h"
#include "platform/env.h"
#include "servecount/handed_out.h"
#include "runtime/logger/logger.h"

namespace purging {

// The records with Deleted set (blacklisted URLs, removed packages) kept at most, whatever their
// age: a few tens of thousands of failing URLs at most cost a few hundred MiB even at the longest
// URL taken, where without a bound every failing request would be kept for good.
inline constexpr std::size_t kMaxDeletedRecords = 10000;

class PackagePurger final : public model::Purger {
 public:
  // With a registry, packages whose download is queued or running in this process are left alone;
  // with `handedOut`, so are those just redirected to or being streamed.
  // Files are removed and measured through `env` (the platform's own when null).
  PackagePurger(std::shared_ptr<logger::Log> log, config::ConfigPtr cfg,
                std::shared_ptr<model::Catalogue> cache,
                std::shared_ptr<inflight::Registry> registry = nullptr,
                platform::Env* env = nullptr,
                std::shared_ptr<servecount::HandedOut> handedOut = nullptr);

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
  // Redirected to a moment ago or being streamed: the most recently used, whatever its record says.
  bool handedOut(const gateway::PackageDetails& pkg) const;
  // Records written before the clock was set back take the present as their times.
  void settleFutureTimes();
  // Removes the packages of one content (records sharing PackageKeyPrefix): each record is marked,
  // then the content's live records are read once, and the files none of them names are removed.
  // So a purge of many records of one content (one package under many URLs) costs a read of the
  // content per pass, not per record. Each record gets DeletePackage's outcome, in order.
  std::vector<errors::Error> deleteContent(const std::vector<gateway::PackageDetails*>& pkgs);
  // Marks the stored record of `pkg` deleted when it is still the one picked; the record stored.
  errors::Result<gateway::PackageDetails> markPicked(const gateway::PackageDetails& picked);
  // Gives a marked record back what it said before, unless it changed again meanwhile.
  void unmark(const gateway::PackageDetails& picked, const gateway::PackageDetails& stored);
  // The least recently accessed package that a size pass may remove; none when there is none.
  errors::Result<std::optional<gateway::PackageDetails>> oldestRemovable();

  config::ConfigPtr config_;
  std::shared_ptr<logger::Log> log_;
  std::shared_ptr<model::Catalogue> catalogue_;
  std::shared_ptr<inflight::Registry> registry_;
  platform::Env* env_;
  std::shared_ptr<servecount::HandedOut> handedOut_;
};

}  // namespace purging
