// The HTTP server the endpoints of the network talk to: its connections, its handlers and what
// they are built from.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "checksum/checksum.h"
#include "config/config.h"
#include "contextutil/context.h"
#include "errors/error.h"
#include "model/downloadmanager.h"
#include "model/gatewaydb.h"
#include "platform/env.h"
#include "platform/file.h"
#include "runtime/logger/logger.h"
#include "server/clientstats.h"
#include "server/connection_gate.h"
#include "server/download_service.h"
#include "servecount/handed_out.h"
#include "server/response.h"
#include "utils/size_probe.h"

namespace gatewayerror {
class GatewayError;
}
namespace server {

// A reporter over the agent core's error pipe: the reply in a short printable form, or "<nil>" and
// the report's error.
ErrorReporter AgentErrorReporter(std::shared_ptr<const gatewayerror::GatewayError> reporter);

// Time limits of the server. File bodies are bounded by progress alone: a transfer is cut off once
// the client has accepted no byte for `fileStall`, never for its length or a slow but moving
// reader.
struct Timeouts {
  std::chrono::milliseconds read{5000};  // the whole request, headers and body
  std::chrono::milliseconds write{
      10000};  // end of the request to the end of a JSON reply or redirect
  std::chrono::milliseconds fileStall{60000};  // a file body without a byte accepted by the client
  std::chrono::milliseconds idle{15000};       // keep-alive wait for the next request
  std::chrono::milliseconds shutdownGrace{60000};
};

// What the service is made of, handed to it once when it is built.
struct HTTPServerParts {
  config::ConfigPtr config;
  std::shared_ptr<logger::Log> log;
  std::shared_ptr<model::DownloadManager> manager;
  std::shared_ptr<const checksum::Service> checksums;
  ErrorReporter reporter;
  // The size an upstream announces for a package, asked before its download starts.
  std::shared_ptr<utils::SizeProbe> sizeProbe;
  // The free space of the download volume.
  platform::Env* env = platform::Env::Default();
  // Whether a refusal for want of disk space is to be reported now (once while the volume stays
  // full); none: every one is.
  std::function<bool()> reportNoSpace;
  // Where statistics updates go; a writer of the server's own, bound to no database, when none is
  // given.
  std::shared_ptr<ClientStatsWriter> statsWriter;
  // Where the files being streamed are noted for purging to leave alone; none by default.
  std::shared_ptr<servecount::HandedOut> handedOut;
  Timeouts limits;
  // Connections held at once; what is left 0 follows from the process's descriptor limit.
  ConnectionLimits connections;
  // I/O threads (0: one per core) and threads for blocking handler work (0: a default).
  unsigned ioThreads = 0;
  unsigned workerThreads = 0;
  // Opens the file a "/file/" request names below the download folder; platform::OpenReadOnlyBelow
  // when none is given (a test hands one that fails as a broken disk would).
  std::function<errors::Result<std::unique_ptr<platform::ReadOnlyFile>>(const std::string& root,
                                                                        const std::string& path)>
      openFile;
};

class HTTPServer {
 public:
  explicit HTTPServer(HTTPServerParts parts);

  // What the connections need of the parts.
  const Timeouts& limits() const { return limits_; }
  const ConnectionLimits& connectionLimits() const { return connections_; }
  logger::Log& log() const { return *log_; }
  std::int64_t rateLimit() const { return config_->MaxConcurrentRequests; }
  // The "/download/" requests' decisions.
  DownloadService& downloads() { return downloads_; }

  // Serves until `ctx` is cancelled and the server has shut down, or until it cannot start.
  void StartHTTPServer(const contextutil::Context& ctx);

  // The bound port once the server listens; 0 when it stopped or did not start within `wait`.
  std::uint16_t WaitListening(std::chrono::milliseconds wait);

  // Handlers. Each writes its answer into the reply.
  void Health(Reply& w, const Request& r) const;
  void NotImplemented(Reply& w, const Request& r) const;
  void HandleFile(Reply& w, const Request& r);
  bool IsResourceAccessAllowed(const std::string& path) const;
  // What a "/file/" reply calls with the bytes it sent: the endpoint's bytes served, counted when
  // the transfer has ended.
  std::function<void(std::uint64_t)> FileBytesCounter(const std::string& endpointId);

 private:
  void setListening(std::uint16_t port);

  const config::ConfigPtr config_;
  const std::shared_ptr<logger::Log> log_;
  std::atomic<std::int64_t> uptime_{0};  // nanoseconds since 1970-01-01 UTC; 0: not started
  const ErrorReporter reporter_;         // a server that cannot listen is reported to the agent
  const std::shared_ptr<ClientStatsWriter> stats_;
  const std::shared_ptr<servecount::HandedOut> handedOut_;
  const Timeouts limits_;
  const ConnectionLimits connections_;
  const unsigned ioThreads_;
  const unsigned workerThreads_;
  // Judges the files "/file/" opens against their records.
  const std::shared_ptr<model::DownloadManager> manager_;
  const decltype(HTTPServerParts::openFile) openFile_;
  DownloadService downloads_;

  std::mutex listenMu_;
  std::condition_variable listenCv_;
  std::uint16_t listeningPort_ = 0;
  bool listenDone_ = false;
};

// Lexical cleaning of a file path in the platform's way (Windows: "/" made "\", drive letters
// kept).
std::string CleanFilePath(std::string_view p, bool windows);
// The local file a "/file/" request path names ("/file/" removed once; absolute on both platforms).
std::string FilePathFromRequest(std::string_view requestPath, bool windows);

}  // namespace server
