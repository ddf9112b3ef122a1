// The background work of the download path (upstream fetches and the purge passes that follow
// them) runs on the process's fiber pool (fiber::WorkerPool, owned by service::GatewayParts): a
// burst of requests for distinct packages costs queue entries, and a fetch waiting on its upstream
// costs a fiber, not a thread. The pool outlives reloads and is stopped by the process's wind-down.
#pragma once

#include <cstddef>

#include "runtime/fiber/worker_pool.h"

namespace downloadmanager {

// Threads of the download pool: four per core, at least 8 (between transfers a job hashes,
// renames and purges, which the disk may hold up).
std::size_t DownloadWorkers();

}  // namespace downloadmanager
