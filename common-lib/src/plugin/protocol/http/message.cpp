/*
 * Turns byte streams into requests and replies and back, leaving the HTTP grammar to Boost.Beast.
 * On the way in, ReadMessage feeds the parser from an io::Reader through ReaderStream, and
 * ReadRequest and ReadResponse copy the result into the protocol's own types. On the way out,
 * ResponseBytes and RequestBytes build the whole message as one string for the caller to write.
 * Request targets go through ParseTarget both when a request is read and when one is built. Bytes
 * read too far travel in the caller's carry string, so one stream needs the same string on every
 * read.
 */
#include "plugin/protocol/http/message.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cstring>

#include "runtime/util/ascii.h"
#include "runtime/util/http_status.h"
#include "runtime/util/percent.h"
#include "textfmt/textfmt.h"

namespace protocol::http {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;

namespace {

bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The cast matters where char is signed: byte 0xC3 would be negative there and count as below
// 0x20. Blanks and non-ASCII bytes pass.
bool HasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

// ---- paths in escaped form ----

// True when the path may be written back exactly as received.
bool IsValidEncodedPath(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // strchr also finds the string's own terminator, so the second test keeps a zero byte from
    // matching.
    if (std::strchr("!$&'()*+,;=:@[]%", c) != nullptr && c != '\0') continue;
    if (!util::KeptInPath(c)) return false;
  }
  return true;
}

// The escaped form of a received path: kept as it is when it is a valid encoding, otherwise decoded
// and escaped again (so raw spaces or non-ASCII bytes come out as %XX).
errors::Result<std::string> EscapedPathOf(std::string_view raw) {
  // Decoding comes first so that its error is returned even for a path the check below would
  // accept: '%' passes there whatever follows it.
  auto decoded = util::PercentDecode(raw);
  if (!decoded) return errors::Fail(decoded.error());
  if (IsValidEncodedPath(raw)) return std::string(raw);
  return util::PercentEncode(*decoded, util::KeptInPath);
}

// Takes off the scheme, then the query, then the authority; what is left is the path. viaRequest
// selects the request-line rules: an empty target or a relative path fails, and "//a/b" without a
// scheme is all path, where ParseURL takes "a" as the authority.
errors::Result<Target> ParseTarget(std::string_view raw, bool viaRequest) {
  const std::string quoted = textfmt::Sprintf("%q", raw);
  auto fail = [&](std::string_view why) {
    return errors::Fail("parse " + quoted + ": " + std::string(why));
  };
  // RawQuery is later copied to the request line as received, so this check is what keeps line
  // breaks out of it.
  if (HasControlByte(raw)) return fail("net/url: invalid control character in URL");
  if (raw.empty() && viaRequest) return fail("empty url");
  Target t;
  if (raw == "*") {
    t.Path = "*";
    return t;
  }
  std::string_view rest = raw;
  // Scheme: a letter followed by letters, digits, '+', '-' or '.', up to ':'.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // These characters may not come first, so "1a:b" gets no scheme. "localhost:80" does: scheme
      // "localhost" with Opaque "80".
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      t.Scheme.assign(rest.substr(0, i));
      t.Scheme = util::ToLower(std::move(t.Scheme));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  // The query is cut off before the path is examined, so a '/' or ':' inside it decides nothing.
  // ForceQuery tells "/a?" from "/a".
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    t.RawQuery.assign(rest.substr(q + 1));
    t.ForceQuery = t.RawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest.front() != '/') {
    if (!t.Scheme.empty()) {
      t.Opaque.assign(rest);
      return t;
    }
    if (viaRequest) return fail("invalid URI for request");
    // A relative path whose first segment holds a colon would read as a scheme.
    const auto slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!t.Scheme.empty() || !viaRequest) && rest.starts_with("//") && !rest.starts_with("///")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    t.Authority.assign(rest.substr(0, slash));
    t.HasAuthority = true;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (t.Authority.find_first_of(" \"<>\\^`{|}") != std::string::npos)
      return fail("invalid character in host name");
  }
  auto path = EscapedPathOf(rest);
  if (!path) return fail(path.error().Text());
  t.Path = std::move(*path);
  return t;
}

// ---- reading messages ----

// Presents an io::Reader to the parser as a synchronous stream.
class ReaderStream {
 public:
  explicit ReaderStream(io::Reader& r) : r_(r) {}

  // Fills only the first non-empty buffer and returns as soon as data arrives; the parser asks
  // again if it needs more. End of stream becomes Asio's eof, which lets the parser finish a body
  // without length. Other errors are kept in failure_, because the error_code cannot carry them.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      const net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      // A reader that keeps returning nothing would spin the parser for ever.
      for (int attempt = 0; attempt < 100; ++attempt) {
        auto n = r_.Read(std::span<char>(static_cast<char*>(b.data()), b.size()));
        if (!n) {
          if (n.error() == errors::EndOfStream()) {
            ec = net::error::eof;
          } else {
            failure_ = n.error();
            ec = net::error::broken_pipe;
          }
          return 0;
        }
        if (*n > 0) return *n;
      }
      failure_ = errors::Error::New("multiple Read calls return no data or error");
      ec = net::error::broken_pipe;
      return 0;
    }
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  const errors::Error& failure() const { return failure_; }

 private:
  io::Reader& r_;
  errors::Error failure_;
};

// Reads one message into parser and returns an empty error on success. eofBeforeFirstByteIsEOF
// separates a connection that closed between requests, a normal end, from a reply that never came.
template <bool isRequest>
errors::Error ReadMessage(io::Reader& in, std::string& carry,
                          bhttp::parser<isRequest, bhttp::string_body>& parser,
                          std::string_view what, bool eofBeforeFirstByteIsEOF,
                          std::size_t maxBody = kMaxBodyBytes) {
  parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  parser.body_limit(static_cast<std::uint64_t>(maxBody));
  ReaderStream stream(in);
  beast::flat_buffer buffer;
  buffer.reserve(std::max(kReadBufferSize, carry.size()));
  // Earlier leftovers go in front of anything read now, or the message would start in the middle.
  if (!carry.empty()) {
    const auto mb = buffer.prepare(carry.size());
    net::buffer_copy(mb, net::buffer(carry));
    buffer.commit(carry.size());
    carry.clear();
  }
  boost::system::error_code ec;
  // The header first, on its own: the parser's eager mode would carry on into a declared body and
  // lose a failed length check (the body would then be reserved at the declared size).
  bhttp::read_header(stream, buffer, parser, ec);
  if (!ec && !parser.is_done()) {
    // With a maxBody of 100, a declared length of 101 fails here, before the body is parsed. A
    // chunked or unbounded body declares no length and meets the parser's body limit while being
    // read.
    if (const auto length = parser.content_length(); length && *length > maxBody) {
      ec = bhttp::error::body_limit;
    } else {
      bhttp::read(stream, buffer, parser, ec);
    }
  }
  // Whatever was read past the message stays for the next read on the same stream.
  const auto rest = buffer.data();
  // Runs before the error checks, so carry is refilled on failure too.
  carry.assign(static_cast<const char*>(rest.data()), rest.size());
  if (!ec) return {};
  if (ec == bhttp::error::end_of_stream) {
    return eofBeforeFirstByteIsEOF ? errors::EndOfStream() : errors::UnexpectedEndOfStream();
  }
  if (ec == bhttp::error::partial_message) return errors::UnexpectedEndOfStream();
  // The reader's own error says more than the broken_pipe that stood in for it.
  if (stream.failure()) return stream.failure();
  return errors::Error::New("malformed HTTP " + std::string(what) + ": " + ec.message());
}

Headers CopyHeaders(const bhttp::fields& fields) {
  Headers h;
  for (const auto& f : fields) {
    h.AddKeyValue(
        CanonicalHeaderKey(std::string_view(f.name_string().data(), f.name_string().size())),
        std::string(f.value()));
  }
  return h;
}

// ---- writing messages ----

// Header values go on one line: line breaks become blanks, outer blanks are dropped.
std::string CleanValue(std::string_view v) {
  // "a\r\nb" becomes "a  b", so a value cannot start a field line of its own; a value of blanks
  // only becomes empty.
  std::string s(v);
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// Framing fields are written by the writer itself; copies in the header table would contradict it.
bool IsFramingField(std::string_view name) {
  return util::EqualFold(name, "Content-Length") || util::EqualFold(name, "Transfer-Encoding") ||
         util::EqualFold(name, "Trailer");
}

// Writes one line per value, so a field with two values appears twice. skip is a plain function
// pointer, so a lambda passed here cannot capture.
void AppendFields(std::string& out, const Headers& headers, bool (*skip)(std::string_view)) {
  for (const auto& [name, values] : headers) {
    if (skip(name)) continue;
    for (const auto& v : values) {
      out += name;
      out += ": ";
      out += CleanValue(v);
      out += "\r\n";
    }
  }
}

// Asks the project's own table first, then Beast's. If neither knows 799, the phrase is "status
// code 799". The range check keeps a negative code from wrapping in the unsigned cast.
std::string ReasonPhrase(int code) {
  if (const auto known = util::ReasonPhrase(code); !known.empty()) return std::string(known);
  if (code >= 100 && code <= 999) {
    const auto st = bhttp::int_to_status(static_cast<unsigned>(code));
    if (st != bhttp::status::unknown) return std::string(bhttp::obsolete_reason(st));
  }
  return "status code " + std::to_string(code);
}

}  // namespace

// Scheme "mailto" with Opaque "x" gives "mailto:x", and Path is then ignored. ForceQuery restores
// a bare "?" at the end.
std::string Target::String() const {
  std::string out;
  if (!Opaque.empty()) {
    out = Scheme + ":" + Opaque;
  } else {
    if (!Scheme.empty()) out = Scheme + ":";
    if (HasAuthority || !Scheme.empty()) out += "//" + Authority;
    if (!Path.empty() && Path.front() != '/' && !Authority.empty()) out += '/';
    out += Path;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

std::string Target::RequestURI() const {
  std::string out = Opaque.empty() ? Path : Opaque;
  if (out.empty()) out = "/";
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

errors::Result<Target> ParseRequestTarget(std::string_view target) {
  return ParseTarget(target, true);
}

errors::Result<Target> ParseURL(std::string_view url) {
  const auto hash = url.find('#');
  return ParseTarget(url.substr(0, hash), false);
}

errors::Result<Request> ReadRequest(io::Reader& in, std::string& carry) {
  bhttp::request_parser<bhttp::string_body> parser;
  if (auto err = ReadMessage(in, carry, parser, "request", true)) return errors::Fail(err);
  auto& msg = parser.get();
  // Beast stores the version as major times ten plus minor: 11 is HTTP/1.1 and 10 is HTTP/1.0, and
  // both pass.
  if (msg.version() / 10 != 1) {
    return errors::Fail(textfmt::Sprintf("malformed HTTP version \"HTTP/%d.%d\"",
                                         msg.version() / 10, msg.version() % 10));
  }
  auto target = ParseRequestTarget(std::string_view(msg.target().data(), msg.target().size()));
  if (!target) return errors::Fail(target.error());
  Request req;
  // The whole target, query included; the server's route matching cuts the query off itself.
  req.Path = target->String();
  req.Headers = CopyHeaders(msg.base());
  req.Body = std::move(msg.body());
  return req;
}

errors::Result<Response> ReadResponse(io::Reader& in, std::string& carry, std::size_t maxBody) {
  bhttp::response_parser<bhttp::string_body> parser;
  if (auto err = ReadMessage(in, carry, parser, "response", false, maxBody))
    return errors::Fail(err);
  auto& msg = parser.get();
  if (msg.version() / 10 != 1) {
    return errors::Fail(textfmt::Sprintf("malformed HTTP version \"HTTP/%d.%d\"",
                                         msg.version() / 10, msg.version() % 10));
  }
  Response resp;
  resp.Status = static_cast<int>(msg.result_int());
  resp.Headers = CopyHeaders(msg.base());
  resp.Body = std::move(msg.body());
  resp.TransactionID = resp.Headers.GetKeyValue(kHeaderRequestID);
  return resp;
}

std::string ResponseBytes(const Response& resp) {
  // A copy, so the fields set below do not change the caller's reply.
  Headers headers = resp.Headers;
  headers.SetKeyValue(kHeaderRequestID, resp.TransactionID);
  if (resp.Body && !resp.Body->empty() && !headers.Has(kHeaderContentType)) {
    headers.SetKeyValue(kHeaderContentType, DetectContentType(*resp.Body));
  }
  std::string out = textfmt::Sprintf("HTTP/1.1 %03d ", resp.Status);
  out += ReasonPhrase(resp.Status);
  out += "\r\nConnection: close\r\n";
  AppendFields(out, headers, IsFramingField);
  out += "\r\n";
  if (resp.Body) out += *resp.Body;
  return out;
}

errors::Result<std::string> RequestBytes(const Request& req) {
  if (req.Path.empty()) return errors::Fail("invalid request target: empty path");
  auto target = ParseURL(req.Path);
  if (!target) return errors::Fail(target.error());
  std::string out = "POST " + target->RequestURI() + " HTTP/1.1\r\n";
  out += "Host: " + CleanValue(target->Authority) + "\r\n";
  if (const auto ua = CleanValue(req.Headers.GetKeyValue(kHeaderUserAgent)); !ua.empty()) {
    out += "User-Agent: " + ua + "\r\n";
  }
  out += "Content-Length: " + std::to_string(req.Body.size()) + "\r\n";
  // Host and User-Agent have been dealt with above, so copies from the table are left out.
  AppendFields(out, req.Headers, [](std::string_view name) {
    return IsFramingField(name) || util::EqualFold(name, "Host") ||
           util::EqualFold(name, "User-Agent");
  });
  out += "\r\n";
  out += req.Body;
  return out;
}

// Tries fixed signatures, then markup, then control bytes, and looks at no more than the first 512
// bytes. An empty body falls through to plain text.
std::string DetectContentType(std::string_view body) {
  const std::string_view head = body.substr(0, 512);
  struct Signature {
    std::string_view prefix;
    std::string_view type;
  };
  static constexpr Signature kExact[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"BM", "image/bmp"},
      {"PK\x03\x04", "application/zip"},
      {"\x1f\x8b\x08", "application/x-gzip"},
      {"Rar!\x1a\x07", "application/x-rar-compressed"},
      {"\xef\xbb\xbf", "text/plain; charset=utf-8"},
  };
  for (const auto& s : kExact) {
    if (head.starts_with(s.prefix)) return std::string(s.type);
  }
  // Markup is recognised after leading white space, without regard to case.
  auto ws = head.find_first_not_of("\t\n\f\r ");
  const std::string_view text = ws == std::string_view::npos ? std::string_view() : head.substr(ws);
  auto startsFold = [&](std::string_view p) {
    return text.size() >= p.size() && util::EqualFold(text.substr(0, p.size()), p);
  };
  for (std::string_view tag :
       {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
    // The byte after the name must end it: "<body>" fails on "<B" because 'o' follows, then
    // matches "<BODY". The size test guards that index.
    if (startsFold(tag) && text.size() > tag.size() &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  const bool binary = std::any_of(head.begin(), head.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Tab, line feed, form feed, carriage return and escape (0x1b) count as text, and so do bytes
    // from 0x80 up.
    return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace protocol::http
