// Factories of the catalogue package: both instances are process-wide, built on the first call
// (concurrent first calls build one instance).
#pragma once

#include <memory>

#include "model/cachedb.h"
#include "model/downloadingcache.h"
#include "runtime/logger/logger.h"

namespace cache {

// The in-memory catalogue, holding the logger and configuration record current at its first call.
std::shared_ptr<model::CacheDb> GetCacheDb();

// The in-flight download registry; the logger of the first call is kept.
std::shared_ptr<model::DownloadingCache> GetDownloadingCache(std::shared_ptr<logger::Log> log);

}  // namespace cache
