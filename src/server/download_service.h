// What a "/download/" request asks for, decided apart from the connection that carries it: a
// request in, an outcome out (a reply to write, a redirect to the stored file, or a fetch to start
// off the I/O thread). The dispatch turns the outcome into the reply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "checksum/checksum.h"
#include "config/config.h"
#include "errors/error.h"
#include "model/downloadmanager.h"
#include "model/package_state.h"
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
using ErrorReporter =
    std::function<ReportOutcome(const std::string& errText, const std::string& txn)>;

// A package that must be fetched: what the size-checked start of its download needs.
struct PendingDownload {
  std::string url, checksum, checksumType, endpointId;
  model::PackageLookup package;  // its state when the request was decided, reported in the reply
  bool force = false;
};

struct DownloadOutcome {
  enum class Kind {
    Refused,   // `code`, `message`, `httpStatus`: the request or the package is refused
    Reported,  // `package`'s state, `message`, `httpStatus`: not served (yet)
    Redirect,  // `package.fileURL`: served from the stored file
    Fetch,     // `fetch`: to be started by StartFetch, which gives the final outcome
  };
  Kind kind = Kind::Refused;
  std::string_view code;
  model::PackageLookup package;
  std::string message;
  int httpStatus = 0;
  PendingDownload fetch;
};

// What the service uses, handed to it once.
struct DownloadServiceParts {
  config::ConfigPtr config;
  std::shared_ptr<logger::Log> log;
  std::shared_ptr<model::DownloadManager> manager;
  std::shared_ptr<const checksum::Service>
      checksums;                                // digests the URL of a request without checksum
  ErrorReporter reporter;                       // refused fetches are reported to the agent
  std::shared_ptr<utils::SizeProbe> sizeProbe;  // the size an upstream announces
  platform::Env* env = nullptr;                 // the free space of the download volume
  ClientStatsWriter* stats = nullptr;           // the endpoint's request time
  // Whether a refusal for want of disk space is to be reported now: once while the volume stays
  // full, not once per request. None: every refusal is reported.
  std::function<bool()> reportNoSpace;
};

class DownloadService {
 public:
  explicit DownloadService(DownloadServiceParts parts);

  // The steps that do not block, in a fixed order: the headers, the endpoint's statistics, the
  // catalogue (a hosted package, the same content hosted for another URL, a fetch to join).
  DownloadOutcome Decide(const Request& r);
  // The start of a fetch that Decide left to do: the upstream's announced size against the size
  // limit and the free disk space (both may block), then the fetch is queued.
  DownloadOutcome StartFetch(const PendingDownload& p, const Request& r);

 private:
  DownloadOutcome refuseFetch(const PendingDownload& p, std::string_view code,
                              const std::string& message);

  const config::ConfigPtr config_;
  const std::shared_ptr<logger::Log> log_;
  const std::shared_ptr<model::DownloadManager> manager_;
  const std::shared_ptr<const checksum::Service> checksums_;
  const ErrorReporter reporter_;
  const std::function<bool()> reportNoSpace_;
  const std::shared_ptr<utils::SizeProbe> sizeProbe_;
  platform::Env* const env_;
  ClientStatsWriter* const stats_;
};

// Parses a "forceDownload" flag text: "1", "t", "T", "TRUE", "true", "True" and their false forms.
errors::Result<bool> ParseBool(std::string_view text);

// The header check of a download request (URL, endpoint id and host name required; unless the type
// is NONE, a checksum value that is the hexadecimal digest of its type, in either letter case).
errors::Error ValidateDownloadRequestHeaders(const std::string& url, const std::string& endpointId,
                                             const std::string& hostName,
                                             const std::string& checksumType,
                                             const std::string& checksumValue);

}  // namespace server
