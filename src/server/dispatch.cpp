#include "server/dispatch.h"

#include "platform/platform.h"
#include "runtime/util/percent.h"
#include "utils/layout.h"

namespace server {
namespace {

Outcome Raw(std::string_view status) {
  Outcome o;
  o.rawError = RawErrorReply(status);
  return o;
}

// A redirect to a stored file's URL ("/file/" and its location).
void RedirectToFile(Reply& w, const Request& r, const std::string& fileURL) {
  // The location is a file path, not a URL: any byte of it may be one that URLs give a meaning.
  const bool windows = platform::kPathSeparator == '\\';
  const std::string_view route = utils::kFileRoute;
  if (fileURL.starts_with(route) && fileURL.compare(route.size(), 1, "/") == 0) {
    // An absolute location's first slash follows the route's: the redirect's cleaning would keep
    // one of the two, and a path left clean spares it that pass.
    std::string target =
        EscapeFileLocation(std::string_view(fileURL).substr(route.size()), windows);
    target.insert(0, route.substr(0, route.size() - 1));
    Redirect(w, r, std::move(target), 302);
  } else {
    Redirect(w, r, EscapeFileLocation(fileURL, windows), 302);
  }
}

// Writes a download decision; a pending fetch is handed back to the session.
std::optional<PendingDownload> WriteDownloadOutcome(DownloadOutcome o, Reply& w, const Request& r) {
  switch (o.kind) {
    case DownloadOutcome::Kind::Refused:
      WriteStatusReply(w, o.code, o.message, o.httpStatus);
      break;
    case DownloadOutcome::Kind::Reported:
      WriteStatusReply(w, model::StateText(o.package), o.message, o.httpStatus);
      break;
    case DownloadOutcome::Kind::Redirect:
      RedirectToFile(w, r, o.package.fileURL);
      break;
    case DownloadOutcome::Kind::Fetch:
      return std::move(o.fetch);
  }
  return std::nullopt;
}

}  // namespace

void FinishDownload(HTTPServer& srv, const PendingDownload& p, Reply& w, const Request& r) {
  WriteDownloadOutcome(srv.downloads().StartFetch(p, r), w, r);
}

std::string RawErrorReply(std::string_view status) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         std::string(status);
}

Outcome Dispatch(HTTPServer& srv, RateLimiter& limiter, Request& r, const RequestFrame& frame) {
  if (frame.version >= 11 && !frame.hasHost)
    return Raw("400 Bad Request: missing required Host header");
  // Before the target is decoded, limited or logged: a longer one is no request of an endpoint.
  if (r.Target.size() > kMaxURLLength) return Raw("414 URI Too Long");
  if (r.Target == "*") {
    if (r.Method != "OPTIONS") return Raw("400 Bad Request");
    Outcome o;
    o.reply.Set("Content-Length", "0");
    o.logged = false;
    return o;
  }
  // An absolute-form target ("http://host/path") is served by its path.
  std::string_view target = r.Target;
  if (const auto scheme = target.find("://");
      scheme != std::string_view::npos && !target.starts_with('/')) {
    const auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (!target.starts_with('/')) return Raw("400 Bad Request");
  const auto q = target.find('?');
  auto path = util::PercentDecode(target.substr(0, q));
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
  if (d.limited && !limiter.Allow(o.reply, r, d.route)) return o;
  switch (d.route) {
    case Route::Health:
      srv.Health(o.reply, r);
      break;
    case Route::NotImplemented:
      srv.NotImplemented(o.reply, r);
      break;
    // The catalogue lookup, the statistics update and opening a file are quick: they run on the
    // I/O thread. Only the size and disk probes of a new download may block.
    case Route::File:
      srv.HandleFile(o.reply, r);
      break;
    case Route::Download:
      o.pending = WriteDownloadOutcome(srv.downloads().Decide(r), o.reply, r);
      break;
  }
  return o;
}

}  // namespace server
