// The download manager's interface.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "contextutil/context.h"
#include "model/model.h"
#include "model/servecount_queue.h"

namespace downloader {
struct Response;
}

namespace model {

// The download manager.
class DownloadManagerDal {
 public:
  virtual ~DownloadManagerDal() = default;
  virtual void BlacklistPackage(const downloader::Response& failed, const std::string& url, const std::string& checksum,
                                const std::string& checksumType, std::int64_t attempts) = 0;
  // Runs until the download has ended.
  virtual void Download(const std::string& url, const std::string& checksum, const std::string& checksumType,
                        const std::string& endpointId, const HeaderMap& headers) = 0;
  // Queues the download on the process's bounded pool of fetches and returns at once. The URL is
  // registered in the in-flight registry before it is queued, so the package reads as being
  // downloaded while it waits and is neither queued nor fetched twice. False when nothing was
  // queued (the URL is already registered for the checksum, or the pool is stopping).
  virtual bool StartDownload(const std::string& url, const std::string& checksum, const std::string& checksumType,
                             const std::string& endpointId, HeaderMap headers) = 0;
  virtual bool IsExistsInCache(const std::string& checksum, const std::string& url) = 0;
  // The file URL and the status text.
  virtual std::pair<std::string, std::string> IsFileExists(const std::string& url, const std::string& checksum,
                                                           const std::string& checksumType,
                                                           const std::string& endpointId) = 0;
  virtual void ResumeDownloads() = 0;
  // Counts serves from the queue; returns when the queue is closed (or `ctx` is cancelled).
  virtual void UpdatePackageServeCount(ServeCountQueue& queue, const contextutil::Context& ctx) = 0;
};

}  // namespace model
