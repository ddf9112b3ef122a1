// HTTP/1.1 framing of plug-in protocol messages: reading requests and replies from a byte stream,
// and the exact bytes written for replies and requests. The parser behind it stays in the .cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "plugin/protocol/protocol.h"
#include "runtime/io/io.h"
#include "runtime/util/ascii.h"

namespace protocol::http {

// Streams are read through buffers of this size.
inline constexpr std::size_t kReadBufferSize = 4096;
// Bounds on what one message may make us hold in memory: the request or status line and header
// fields together, and the decoded body. Larger messages are parse errors.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
inline constexpr std::size_t kMaxBodyBytes = 64 << 20;

// The canonical form of a header name ("x-forwarded-for" -> "X-Forwarded-For").
using util::CanonicalHeaderKey;

// A request target or URL split into its parts, with the path kept in escaped form.
struct Target {
  std::string Scheme;     // lower case; empty for a path
  std::string Authority;  // host (and port) of an absolute URL
  bool HasAuthority = false;
  std::string Opaque;       // what follows "scheme:" when it is not a path
  std::string Path;         // escaped path
  std::string RawQuery;     // after "?", as received
  bool ForceQuery = false;  // a "?" with nothing after it

  // The whole target: [scheme ":" ["//" authority]] path ["?" query].
  std::string String() const;
  // What goes on a request line: path (or "/") and query.
  std::string RequestURI() const;
};

// Parses a request-line target: a path, "*", or an absolute URL.
errors::Result<Target> ParseRequestTarget(std::string_view target);
// Parses a URL reference as a client gets it (absolute URL or path; a "#fragment" is dropped).
errors::Result<Target> ParseURL(std::string_view url);

// Reads one request. `carry` holds bytes read from `in` but not yet used; it is consumed first and
// refilled with whatever follows the request. End of stream before the first byte gives
// errors::EndOfStream(), in the middle of the request errors::UnexpectedEndOfStream().
errors::Result<Request> ReadRequest(io::Reader& in, std::string& carry);

// Reads one reply; its body is delimited by Content-Length, chunked coding or the end of the
// stream, and may hold at most `maxBody` bytes.
errors::Result<Response> ReadResponse(io::Reader& in, std::string& carry,
                                      std::size_t maxBody = kMaxBodyBytes);

// The bytes of a reply: status line, "Connection: close", the header fields in ascending byte order
// of names with "X-Request-Id" set from TransactionID, an empty line and the body. There is no
// length field: the body ends where the connection does.
std::string ResponseBytes(const Response& resp);

// The bytes of a POST request: request line, "Host", "User-Agent", "Content-Length", the other
// header fields in ascending byte order of names, an empty line and the body. Fails on an empty or
// malformed target, with nothing built.
errors::Result<std::string> RequestBytes(const Request& req);

// The media type of a body by its first bytes ("text/plain; charset=utf-8" for text).
std::string DetectContentType(std::string_view body);

}  // namespace protocol::http
