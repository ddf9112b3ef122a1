#include "server/dispatch.h"

namespace server {
namespace {

Outcome Raw(std::string_view status) {
  Outcome o;
  o.rawError = RawErrorReply(status);
  return o;
}

}  // namespace

std::string RawErrorReply(std::string_view status) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(status);
}

Outcome Dispatch(HTTPServer& srv, RateLimiter& limiter, Request& r, const RequestFrame& frame) {
  if (frame.version >= 11 && !frame.hasHost) return Raw("400 Bad Request: missing required Host header");
  if (r.Target == "*") {
    if (r.Method != "OPTIONS") return Raw("400 Bad Request");
    Outcome o;
    o.reply.Set("Content-Length", "0");
    o.logged = false;
    return o;
  }
  // An absolute-form target ("http://host/path") is served by its path.
  std::string_view target = r.Target;
  if (const auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with('/')) {
    const auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (!target.starts_with('/')) return Raw("400 Bad Request");
  const auto q = target.find('?');
  auto path = UnescapePath(target.substr(0, q));
  if (!path) return Raw("400 Bad Request");
  r.Path = std::move(*path);
  r.RawQuery.clear();
  if (q != std::string_view::npos) r.RawQuery.assign(target.substr(q + 1));

  Outcome o;
  o.reply.Headers.reserve(12);  // the common, limiter and handler headers without growing
  ApplyCommonHeaders(o.reply, r);
  const RouteDecision d = MatchRoute(r);
  if (!d.redirectTo.empty()) {
    Redirect(o.reply, r, d.redirectTo, 301);
    return o;
  }
  if (d.limited && !limiter.Allow(o.reply, r)) return o;
  switch (d.route) {
    case Route::Health: srv.health(o.reply, r); break;
    case Route::NotImplemented: srv.notImplemented(o.reply, r); break;
    // The catalogue lookup, the statistics update and opening a file are quick: they run on the
    // I/O thread. Only the size and disk probes of a new download may block.
    case Route::File: srv.handleFile(o.reply, r); break;
    case Route::Download: o.pending = srv.decideDownload(o.reply, r); break;
  }
  return o;
}

}  // namespace server
