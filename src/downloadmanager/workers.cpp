/*
 * Sizes the download pool; a core count the system reports as 0 counts as one.
 */
#include "downloadmanager/workers.h"

#include <algorithm>
#include <thread>

namespace downloadmanager {

std::size_t DownloadWorkers() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(8, 4 * cores);
}

}  // namespace downloadmanager
