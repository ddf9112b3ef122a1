// The byte ranges a client asks of a stored file, and the validators that say whether what it
// holds is still the file ("Range", "If-Range", "If-None-Match", "If-Modified-Since").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// Bytes first..last of a file, both included.
struct ByteRange {
  std::uint64_t first = 0, last = 0;
  std::uint64_t Length() const { return last - first + 1; }
};

struct RangeRequest {
  enum Kind {
    kWhole,          // no usable Range: the whole file (also for a malformed header, or ranges
                     // that overlap or are too many to be worth sending apart)
    kRanges,         // these ranges, in the order asked
    kUnsatisfiable,  // no range lies within the file
  };
  Kind kind = kWhole;
  std::vector<ByteRange> ranges;
};

// Most ranges one answer carries; a request for more gets the whole file.
inline constexpr std::size_t kMaxRanges = 16;

// What a "Range" header value asks of a file of `size` bytes: "bytes=a-b", "a-" and "-n" specs,
// comma-separated; a last byte past the end is clamped.
RangeRequest ParseRange(std::string_view header, std::uint64_t size);

// Whether an If-None-Match value names `etag`: "*", or one of a list of entity tags compared
// weakly (a "W/" prefix on either side ignored).
bool NoneMatchHit(std::string_view ifNoneMatch, std::string_view etag);

// Whether a conditional GET or HEAD is answered 304: If-None-Match names the entity tag, or, when
// there is no If-None-Match, the file has not changed since If-Modified-Since.
bool NotModified(std::string_view ifNoneMatch, std::string_view ifModifiedSince,
                 std::string_view etag, std::int64_t modifiedSeconds);

// Whether an If-Range value (empty: none) still names the file: its entity tag compared strongly,
// or its Last-Modified date as sent.
bool IfRangeHolds(std::string_view ifRange, std::string_view etag, std::string_view lastModified);

// Seconds since 1970 of an HTTP date (IMF-fixdate, and the obsolete RFC 850 and asctime forms);
// none when it does not parse.
std::optional<std::int64_t> ParseHTTPDate(std::string_view text);
// The IMF-fixdate form of a time in seconds since 1970 ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string FormatHTTPDate(std::int64_t secondsSince1970);

}  // namespace server
