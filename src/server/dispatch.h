// The application's side of one request, apart from the connection that carries it.
//
// The life of a request: the session (server.cpp) reads it and hands it to Dispatch, which reads
// the target into a path and query, adds the common headers, picks the route (middleware.h: path
// rules, rate limiter) and runs its handler. A "/download/" request is decided by the
// DownloadService (download_service.h): a hosted package is redirected to its "/file/" URL, a
// refused or known one gets its JSON reply, and a missing one comes back as a pending fetch. The
// session runs FinishDownload for it on a blocking thread: the service checks the upstream's size
// and the free disk space and queues the fetch with the download manager
// (downloadmanager/downloadmanager.h), whose worker pool fetches it from the upstream. The session
// then writes the reply and keeps the time limits throughout.
#pragma once

#include <optional>
#include <string>

#include "server/middleware.h"
#include "server/response.h"
#include "server/server.h"

namespace server {

// What the session does next.
struct Outcome {
  Reply reply;
  // When set, written as it is (a bare status line and text) and the connection is closed: the
  // request could not be read as one the service understands.
  std::string rawError;
  // The reply went through the logging layer (every request except the bare "OPTIONS *").
  bool logged = true;
  // When set, the size-checked start of this download is left to do off the I/O thread; then
  // `reply` is finished by FinishDownload.
  std::optional<PendingDownload> pending;
};

// The request line and header facts that the session takes from the HTTP parser.
struct RequestFrame {
  unsigned version = 11;  // 10 or 11
  bool hasHost = true;
};

// Decides the answer to `r` (Method, Target, Headers and RemoteAddr set; Path and RawQuery are
// filled here). Handlers may throw; the session turns that into a logged failure.
Outcome Dispatch(HTTPServer& srv, RateLimiter& limiter, Request& r, const RequestFrame& frame);

// Starts the fetch Dispatch left pending and writes its reply; it may block on the upstream and
// the disk.
void FinishDownload(HTTPServer& srv, const PendingDownload& p, Reply& w, const Request& r);

// A reply written without the handlers: status line, plain text type, "Connection: close", and
// the status as its body.
std::string RawErrorReply(std::string_view status);

}  // namespace server
