// The application's side of one request, apart from the connection that carries it: the target
// read into a path and query, the common headers, the route and its path rules, the rate limiter
// and the handler. The session reads the request, writes what this decides and keeps the time
// limits.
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
  // `reply` is finished by HTTPServer::downloadWithSizeCheck.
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

// A reply written without the handlers: status line, plain text type, "Connection: close", and
// the status as its body.
std::string RawErrorReply(std::string_view status);

}  // namespace server
