// The download manager's interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "contextutil/context.h"
#include "errors/error.h"
#include "model/model.h"
#include "model/package_state.h"
#include "servecount/queue.h"

namespace downloader {
struct Response;
}

namespace model {

// The download manager.
class DownloadManager {
 public:
  virtual ~DownloadManager() = default;
  virtual void BlacklistPackage(const downloader::Response& failed, const std::string& url,
                                const std::string& checksum, const std::string& checksumType,
                                std::int64_t attempts) = 0;
  // Joins the request to the fetch of its content and, when no fetch of the content was queued or
  // running, runs that fetch in the calling thread until it ends (a request that joins a running
  // fetch returns at once: that fetch answers it).
  virtual void Download(const std::string& url, const std::string& checksum,
                        const std::string& checksumType, const std::string& endpointId,
                        const HeaderMap& headers) = 0;
  // Joins the request to the fetch of its content, queueing the fetch on the process's bounded pool
  // when none was queued or running, and returns at once. One fetch per content answers every
  // request that joins it, whatever their URLs; a request takes no worker. `force`: this URL is
  // fetched even when the content is hosted already. False when the request joined nothing (its
  // URL has joined the content's fetch already, or the pool is stopping).
  virtual bool StartDownload(const std::string& url, const std::string& checksum,
                             const std::string& checksumType, const std::string& endpointId,
                             HeaderMap headers, bool force) = 0;
  // Joins the request to a fetch of its content that is queued or running already; false when
  // there is none (nothing joined).
  virtual bool JoinDownload(const std::string& url, const std::string& checksum,
                            const std::string& checksumType, const std::string& endpointId,
                            HeaderMap headers, bool force) = 0;
  // Whether a request with this URL has joined the fetch of the content.
  virtual bool IsExistsInCache(const std::string& checksumType, const std::string& checksum,
                               const std::string& url) = 0;
  // The state of the request's own record (hosted only when its file is on disk, downloading
  // whenever this URL has joined a fetch of the content); a hosted package's serve is counted.
  virtual PackageLookup LookUpPackage(const std::string& url, const std::string& checksum,
                                      const std::string& checksumType,
                                      const std::string& endpointId) = 0;
  // When the content (checksum type other than NONE, and value) is hosted under another request's
  // record: gives this request a record of its own for it (its file under the name its URL names,
  // the bytes stored once), counts the serve and returns the file URL. Empty when the content is
  // not hosted, or when the request can only be given its file by the content's fetch.
  virtual std::string ServeHostedContent(const std::string& url, const std::string& checksum,
                                         const std::string& checksumType,
                                         const std::string& endpointId) = 0;
  virtual void ResumeDownloads() = 0;
  // Counts serves from the queue; returns when the queue is closed (or `ctx` is cancelled).
  virtual void UpdatePackageServeCount(servecount::Queue& queue,
                                       const contextutil::Context& ctx) = 0;
  // Whether the file a "/file/" request opened (its size and last change, none when the system
  // cannot tell) may be served: it is a hosted package's file and what was verified. When it is
  // not, the package is handled as missing (its next request fetches it again).
  virtual bool ServableFile(const std::string& file, std::uint64_t size,
                            std::optional<std::chrono::system_clock::time_point> modified) {
    return true;
  }
  // A file a "/file/" request could not open or read: a hosted one is logged, reported and handled
  // as missing.
  virtual void UnreadableFile(const std::string& file, const errors::Error& err) {}
  // Hashes the hosted files again in the background, slowly, until `ctx` is cancelled; a file that
  // is no longer what was verified is handled as "/file/" handles it.
  virtual void ScrubHostedFiles(const contextutil::Context& ctx) {}
};

}  // namespace model
