#pragma once

#include <memory>

#include "model/downloadmanager.h"
#include "model/servecount_queue.h"

namespace downloadmanager {

// A new download manager built from the configuration current at the call; it shares the
// process-wide catalogue and in-flight registry.
std::shared_ptr<model::DownloadManagerDal> GetDownloadManagerDal();

// The process-wide serve-count queue (capacity 1000).
model::ServeCountQueue& ServeCountQueue();

}  // namespace downloadmanager
