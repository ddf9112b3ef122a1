/*
 * Answers what a client's range and conditional headers mean for one stored file. ParseRange turns
 * the header into byte ranges, falling back to the whole file when it can't use them. NotModified
 * asks NoneMatchHit about entity tags or ParseHTTPDate about the date, and IfRangeHolds compares
 * validators as text. The functions share no changing state, and malformed input comes back as an
 * ordinary result, such as an empty optional.
 */
#include "server/ranges.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <fmt/chrono.h>

#include "runtime/util/ascii.h"

namespace server {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// All of `s` as a decimal number.
std::optional<std::uint64_t> Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is not a digit, so "12x" is caught by the end
  // check; a value beyond 64 bits sets ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view Opaque(std::string_view tag) {
  tag = Trim(tag);
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int Month(std::string_view m) {
  for (int i = 0; i < 12; ++i) {
    if (util::EqualFold(m, kMonths[i])) return i + 1;
  }
  return 0;
}

std::optional<std::int64_t> ToSeconds(int year, int month, int day, int h, int m, int s) {
  // Month 0 is how Month reports an unknown name. Second 60 admits a leap second, which counts as
  // the first second of the next minute.
  if (month < 1 || day < 1 || day > 31 || h > 23 || m > 59 || s > 60) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // 6 Nov 1994 08:49:37 is day 9075, so 9075 * 86400 + 31777 = 784111777.
  return static_cast<std::int64_t>(days) * 86400 + h * 3600 + m * 60 + s;
}

}  // namespace

RangeRequest ParseRange(std::string_view header, std::uint64_t size) {
  RangeRequest whole;
  header = Trim(header);
  const auto eq = header.find('=');
  if (eq == std::string_view::npos || !util::EqualFold(Trim(header.substr(0, eq)), "bytes"))
    return whole;
  std::string_view rest = header.substr(eq + 1);
  RangeRequest out;
  bool any = false;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view spec = Trim(rest.substr(0, comma));
    if (!spec.empty()) {
      any = true;
      const auto dash = spec.find('-');
      if (dash == std::string_view::npos) return whole;
      const std::string_view a = Trim(spec.substr(0, dash)), b = Trim(spec.substr(dash + 1));
      // A suffix spec counts from the end: "-500" of 1000 bytes gives 500 to 999, and of 200 bytes
      // the whole 0 to 199. "-0" is well formed but adds no range.
      if (a.empty()) {
        const auto n = Number(b);
        if (!n) return whole;
        if (*n > 0 && size > 0) out.ranges.push_back({size - std::min(*n, size), size - 1});
      } else {
        const auto first = Number(a);
        const auto last = b.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : Number(b);
        if (!first || !last || *last < *first) return whole;
        // Ranges starting past the end are dropped without failing the others. The test also
        // proves size is at least 1, so size - 1 can't wrap. "900-" of 1000 bytes becomes 900 to
        // 999.
        if (*first < size) out.ranges.push_back({*first, std::min(*last, size - 1)});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!any) return whole;
  // Specs were well formed but none touched the file; for an empty file this is the result of any
  // valid spec.
  if (out.ranges.empty()) {
    out.kind = RangeRequest::kUnsatisfiable;
    return out;
  }
  if (out.ranges.size() > kMaxRanges) return whole;
  // Sorts a copy, because `out` must keep the order the client asked for.
  auto sorted = out.ranges;
  std::sort(sorted.begin(), sorted.end(),
            [](const ByteRange& x, const ByteRange& y) { return x.first < y.first; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    // Both ends are inclusive, so 0-4 and 5-9 pass while 0-5 and 5-9 overlap. After sorting,
    // checking neighbours is enough to find any overlap.
    if (sorted[i].first <= sorted[i - 1].last)
      return whole;  // overlapping pieces: the file once is cheaper
  }
  out.kind = RangeRequest::kRanges;
  return out;
}

bool NoneMatchHit(std::string_view list, std::string_view etag) {
  if (Trim(list) == "*") return true;
  const std::string_view mine = Opaque(etag);
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (Opaque(list.substr(0, comma)) == mine) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool NotModified(std::string_view ifNoneMatch, std::string_view ifModifiedSince,
                 std::string_view etag, std::int64_t modifiedSeconds) {
  // When both headers are sent, the entity tag alone decides and the date is ignored.
  if (!ifNoneMatch.empty()) return NoneMatchHit(ifNoneMatch, etag);
  // An unreadable date counts as -1, which is earlier than any file time from 1970 on, so the file
  // is sent.
  return !ifModifiedSince.empty() && ParseHTTPDate(ifModifiedSince).value_or(-1) >= modifiedSeconds;
}

bool IfRangeHolds(std::string_view ifRange, std::string_view etag, std::string_view lastModified) {
  ifRange = Trim(ifRange);
  if (ifRange.empty()) return true;
  // An opening quote or "W/" marks an entity tag; anything else is taken as a date and compared as
  // text, so the same moment written in another form does not hold.
  if (ifRange.front() == '"' || ifRange.starts_with("W/")) return ifRange == etag;
  return ifRange == lastModified;
}

std::optional<std::int64_t> ParseHTTPDate(std::string_view t) {
  t = Trim(t);
  char wd[16] = {}, mon[4] = {};
  // n stays 0 unless matching gets past the pattern's last literal. Comparing it with the text's
  // length therefore rejects a missing "GMT" and trailing characters, which seven conversions
  // alone would let through.
  int d = 0, y = 0, h = 0, m = 0, s = 0, n = 0;
  const std::string text(t);
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (std::sscanf(text.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT%n", wd, &d, mon, &y, &h, &m, &s,
                  &n) == 7 &&
      static_cast<std::size_t>(n) == text.size()) {
    return ToSeconds(y, Month(mon), d, h, m, s);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  if (std::sscanf(text.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d GMT%n", wd, &d, mon, &y, &h,
                  &m, &s, &n) == 7 &&
      static_cast<std::size_t>(n) == text.size()) {
    // Two-digit years pivot at 70: 69 becomes 2069 and 70 becomes 1970.
    return ToSeconds(y + (y < 70 ? 2000 : 1900), Month(mon), d, h, m, s);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (std::sscanf(text.c_str(), "%3s %3s %2d %2d:%2d:%2d %4d%n", wd, mon, &d, &h, &m, &s, &y, &n) ==
          7 &&
      static_cast<std::size_t>(n) == text.size()) {
    return ToSeconds(y, Month(mon), d, h, m, s);
  }
  return std::nullopt;
}

std::string FormatHTTPDate(std::int64_t secs) {
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", fmt::gmtime(static_cast<std::time_t>(secs)));
}

}  // namespace server
