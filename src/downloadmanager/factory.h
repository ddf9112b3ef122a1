#pragma once

#include <memory>

#include "model/downloadmanager.h"
#include "servecount/queue.h"
#include "webClient/bandwidth.h"

namespace downloadmanager {

// A new download manager built from the configuration current at the call; it shares the
// process-wide catalogue and in-flight registry.
std::shared_ptr<model::DownloadManager> NewDownloadManager();

// The cap every upstream fetch of the process shares; each manager the factory builds sets it from
// its configuration, so a reload changes it for the fetches already running too.
const std::shared_ptr<webClient::BandwidthCap>& DownloadRateCap();

// The process-wide serve-count queue (capacity 1000).
servecount::Queue& ServeCountQueue();

}  // namespace downloadmanager
