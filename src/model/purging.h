// The purging interface.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "errors/error.h"
#include "gateway/package_details.h"

namespace model {

// Purging of old packages and of packages beyond the size cap.
class Purger {
 public:
  virtual ~Purger() = default;
  virtual errors::Error CleanUp() = 0;
  virtual errors::Error DeletePath(const std::string& path) = 0;
  virtual errors::Error DeletePackage(gateway::PackageDetails& pkg) = 0;
  // Whole megabytes; with an error, the size counted before the walk stopped.
  virtual std::pair<std::int64_t, errors::Error> DownloadDirSizeInMB() = 0;
  virtual void ForceCleanUp() = 0;
  // Removes the records of failed fetches and removed packages that have had their time, so that
  // failing requests cannot grow the catalogue, the database or the statistics reply for good.
  virtual errors::Error DropFailedRecords() = 0;
};

}  // namespace model
