// The request and reply forms the download service's handlers work on, independent of the HTTP
// library, and the reply formats shared by every handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/package_details.h"
#include "model/model.h"
#include "runtime/util/ascii.h"

namespace platform {
class ReadOnlyFile;
}

namespace server {

// The longest URL the service takes, as a request target or as the upstream URL a "/download/"
// request names: 8 KiB, as common servers take. Longer ones are answered 414.
inline constexpr std::size_t kMaxURLLength = 8192;

// One endpoint request, as the handlers see it.
struct Request {
  std::string Method;
  std::string Target;                                        // the request target as sent
  std::string Path;                                          // the decoded path of the target
  std::string RawQuery;                                      // the query without the "?"
  std::vector<std::pair<std::string, std::string>> Headers;  // as received, in order
  std::string RemoteAddr;                                    // client "host:port"

  // The first value of a header, the name compared without regard to letter case; empty when
  // absent. Valid while the request is.
  const std::string& Header(std::string_view name) const;
  // Every header under its canonical name ("endpointID" becomes "Endpointid"), values in order,
  // except those that are never forwarded upstream (utils::kNeverForwardedHeaders): the map is
  // what a download started by this request sends upstream and records.
  model::HeaderMap HeaderMap() const;
};

// A piece of a stored file's body: `lead` (the part header of a multipart answer), then `length`
// bytes of the file from `offset`.
struct FilePiece {
  std::string lead;
  std::uint64_t offset = 0, length = 0;
};

// One reply being built by the middleware and a handler.
struct Reply {
  int Status = 200;
  // Names are the handlers' own constants (literals): kept as views, never copied.
  std::vector<std::pair<std::string_view, std::string>> Headers;
  std::string Body;
  // When set, the body is these pieces of this file and then Trailer, instead of Body.
  std::shared_ptr<platform::ReadOnlyFile> File;
  std::vector<FilePiece> Pieces;
  std::string Trailer;
  // Told once, when the reply has ended (sent whole or cut short), how many bytes of a stored file
  // went out: the pieces' file bytes, or Body's when Body holds the file.
  std::function<void(std::uint64_t)> OnFileBytesSent;

  // Replaces every header of that name (letter case ignored) with one value. `name` must outlive
  // the reply: a literal.
  void Set(std::string_view name, std::string value);
  // The first value of a header; empty when absent. Valid until the header is set again.
  const std::string& Get(std::string_view name) const;
};

// The canonical form of a header name ("x-forwarded-for" -> "X-Forwarded-For").
using util::CanonicalHeaderKey;

// The JSON reply: {"status":..,"code":..,"message":..} plus a line break, empty keys left out,
// <, > and & (and U+2028, U+2029) written as \u escapes.
std::string PackageStatusJSON(const gateway::PackageStatus& s);

// Makes `w` the JSON reply with this status text, message and HTTP status (no file body).
void WriteStatusReply(Reply& w, std::string_view status, std::string_view message, int code);

// The permanent or temporary redirect to `url`: a relative url is made absolute against the request
// path, the path cleaned (dot segments and doubled "/" removed, a trailing "/" kept), bytes outside
// ASCII percent-encoded; GET and HEAD get "Content-Type: text/html; charset=utf-8", GET a short
// HTML body that links to the location.
void Redirect(Reply& w, const Request& r, std::string url, int code);

// Lexical cleaning of a slash-separated path: "." and ".." elements resolved, doubled "/" merged,
// no trailing "/" (except for the root); the empty path gives ".".
std::string CleanSlashPath(std::string_view p);
// Whether CleanSlashPath leaves a rooted path as it is, a trailing slash aside: no empty, "." or
// ".." element. Most request paths and every package location are.
bool IsCleanRootedPath(std::string_view p);

// The URL path of a "/file/" URL built from a stored file location: every byte that a client
// could cut off or change ("?", "#", blanks, controls, bytes outside ASCII) or that decoding would
// change ("%") is percent-encoded, so that util::PercentDecode gives back exactly the location's
// bytes.
// "/" stays; "\" stays on Windows, where it separates the elements, and is encoded elsewhere,
// where it is an ordinary byte of a name that some clients would take for a separator.
std::string EscapeFileLocation(std::string_view location, bool windows);

// The Content-Disposition value that sends a stored file as an attachment under `name`: the name
// as a quoted "filename" with control characters, quotes and backslashes replaced by "_" (and each
// character outside ASCII too, for clients that read nothing else), and, when the name holds such
// characters and is valid UTF-8, the exact name as "filename*=UTF-8''" with percent-encoding (its
// control characters replaced as well), which clients prefer. A name can then never add a
// parameter of its own.
std::string AttachmentDisposition(std::string_view name);

}  // namespace server
