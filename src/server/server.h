// The download service: the HTTP server the endpoints of the network talk to.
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
#include "runtime/logger/logger.h"
#include "server/clientstats.h"
#include "server/response.h"
#include "utils/size_probe.h"

namespace server {

// Reports a failure to the agent core: error text and transaction in; the report's own error and
// the agent's reply (as text) out.
struct ReportOutcome {
  errors::Error err;
  std::string reply;
};
using ErrorReporter = std::function<ReportOutcome(const std::string& errText, const std::string& txn)>;

}  // namespace server
namespace gatewayerror {
class GatewayError;
}
namespace server {

// A reporter over the agent core's error pipe: the reply in a short printable form, or "<nil>" and
// the report's error.
ErrorReporter AgentErrorReporter(std::shared_ptr<const gatewayerror::GatewayError> reporter);

// Time limits of the server. File bodies are bounded by progress alone: a transfer is cut off once
// the client has accepted no byte for `fileStall`, never for its length or a slow but moving reader.
struct Timeouts {
  std::chrono::milliseconds read{5000};    // the whole request, headers and body
  std::chrono::milliseconds write{10000};  // end of the request to the end of a JSON reply or redirect
  std::chrono::milliseconds fileStall{60000};  // a file body without a byte accepted by the client
  std::chrono::milliseconds idle{15000};   // keep-alive wait for the next request
  std::chrono::milliseconds shutdownGrace{60000};
};

// A package that must be fetched: what the size-checked start of its download needs.
struct PendingDownload {
  std::string url, checksum, checksumType, endpointId, status;
  bool force = false;
};

// What the service is made of, handed to it once when it is built.
struct HTTPServerParts {
  config::ConfigPtr Cfg;
  std::shared_ptr<logger::Log> Logger;
  std::shared_ptr<model::DownloadManagerDal> DownloadManagerFactoryImpl;
  std::shared_ptr<const checksum::Service> ChecksumServiceImpl;
  ErrorReporter errorDal;
  std::shared_ptr<model::GatewayDb> DBGatewayHandle;
  // The size an upstream announces for a package, asked before its download starts.
  std::shared_ptr<utils::SizeProbe> Probe;
  // The free space of the download volume.
  platform::Env* Env = platform::Env::Default();
  // Where statistics updates go; the process-wide writer unless a test hands in its own.
  std::shared_ptr<ClientStatsWriter> StatsWriter;
  Timeouts Limits;
  // I/O threads (0: one per core) and threads for blocking handler work (0: a default).
  unsigned IoThreads = 0;
  unsigned WorkerThreads = 0;
};

class HTTPServer {
 public:
  explicit HTTPServer(HTTPServerParts parts);

  // What the connections need of the parts.
  const Timeouts& limits() const { return Limits; }
  logger::Log& log() const { return *Logger; }
  std::int64_t rateLimit() const { return Cfg->MaxConcurrentRequests; }

  // Serves until `ctx` is cancelled and the server has shut down, or until it cannot start.
  void StartHTTPServer(const contextutil::Context& ctx);

  // The bound port once the server listens; 0 when it stopped or did not start within `wait`.
  std::uint16_t WaitListening(std::chrono::milliseconds wait);

  // Handlers and their steps. Each writes its answer into the reply.
  void renderResponse(Reply& w, const Request& r, std::string_view status, std::string_view message,
                      int code) const;
  void health(Reply& w, const Request& r) const;
  void notImplemented(Reply& w, const Request& r) const;
  void download(Reply& w, const Request& r);
  // The steps of a download request that do not block (headers, statistics, catalogue): either the
  // reply is made, or the size-checked start of a download is left to do (it probes the network
  // and the disk).
  std::optional<PendingDownload> decideDownload(Reply& w, const Request& r);
  void downloadWithSizeCheck(const PendingDownload& p, Reply& w, const Request& r);
  // A redirect to a stored file's URL ("/file/" and its location).
  void redirectToFile(Reply& w, const Request& r, const std::string& fileURL);
  void sendError(const std::string& endpointId, const std::string& url, const std::string& code,
                 const std::string& message, Reply& w, const Request& r);
  void handleFile(Reply& w, const Request& r);
  bool isResourceAccessAllowed(const std::string& path) const;
  // Queue the statistics change; the writer logs a failed write with "ErrClientStats".
  errors::Error updateClientsLastRequestedTime(const std::string& endpointId);
  errors::Error updateTotalBytesServedToClient(const std::string& endpointId, std::int64_t bytes);
  // What a "/file/" reply calls with the bytes it sent: updateTotalBytesServedToClient's change,
  // made when the transfer has ended.
  std::function<void(std::uint64_t)> fileBytesCounter(const std::string& endpointId);

 private:
  ClientStatsWriter& statsWriter();
  void setListening(std::uint16_t port);

  const config::ConfigPtr Cfg;
  const std::shared_ptr<logger::Log> Logger;
  std::atomic<std::int64_t> Uptime{0};  // nanoseconds since 1970-01-01 UTC; 0: not started
  const std::shared_ptr<model::DownloadManagerDal> DownloadManagerFactoryImpl;
  const std::shared_ptr<const checksum::Service> ChecksumServiceImpl;
  const ErrorReporter errorDal;
  const std::shared_ptr<model::GatewayDb> DBGatewayHandle;
  const std::shared_ptr<utils::SizeProbe> Probe;
  platform::Env* const Env;
  const std::shared_ptr<ClientStatsWriter> StatsWriter;
  const Timeouts Limits;
  const unsigned IoThreads;
  const unsigned WorkerThreads;

  std::mutex listenMu_;
  std::condition_variable listenCv_;
  std::uint16_t listeningPort_ = 0;
  bool listenDone_ = false;
};

// A new download service built from the configuration current at the call, with a new download
// manager, the default checksum service, the error reporter and the process-wide database.
std::shared_ptr<HTTPServer> GetDal();

// Parses a "forceDownload" flag text: "1", "t", "T", "TRUE", "true", "True" and their false forms.
errors::Result<bool> ParseBool(std::string_view text);

// The header check of a download request (URL, endpoint id and host name required; a checksum value
// required unless the type is NONE).
errors::Error validateDownloadRequestHeaders(const std::string& url, const std::string& endpointId,
                                             const std::string& hostName, const std::string& checksumType,
                                             const std::string& checksumValue);

// Adds a file request's bytes (and its time) to an endpoint's statistics.
void addBytesServed(ClientStatsWriter& writer, const std::string& endpointId, std::int64_t bytes);

// Lexical cleaning of a file path in the platform's way (Windows: "/" made "\", drive letters kept).
std::string CleanFilePath(std::string_view p, bool windows);
// The local file a "/file/" request path names ("/file/" removed once; absolute on both platforms).
std::string FilePathFromRequest(std::string_view requestPath, bool windows);

}  // namespace server
