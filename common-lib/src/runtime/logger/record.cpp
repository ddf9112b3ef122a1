/*
 * Builds the bytes of a log record by appending to a string the caller owns, either as one text
 * line or as one JSON object ended by a line feed. A text line grows in a fixed order: header up
 * to the caller, the caller, the rest of the header, then the message. The later steps take
 * offsets into that same string to find where the caller or the message began. Both forms get
 * their UTC date and time from one split of the time point, and nothing is kept between calls.
 */
#include "runtime/logger/record.h"

#include <cstdint>

#include "json/json.h"
#include "textfmt/textfmt.h"

namespace logger::record {
namespace {

// Control bytes (C0 and DEL) are written as escapes in a text line, so that no text a record
// quotes (a decoded request path, a URL, a header value, an upstream's file name) can end the
// line and start a forged record, or move the cursor of whoever reads the log.
using textfmt::AppendControlEscape;
using textfmt::IsControl;

// Gives npos when there is no control byte, which lets both users keep the text as it is. The cast
// stops bytes from 0x80 up from turning negative where char is signed.
std::size_t FirstControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (IsControl(static_cast<unsigned char>(s[i]))) return i;
  }
  return std::string_view::npos;
}

// Appends `s` with its control bytes escaped.
void AppendTextField(std::string& out, std::string_view s) {
  std::size_t at = FirstControl(s);
  if (at == std::string_view::npos) {  // nearly always: one copy
    out += s;
    return;
  }
  // `from` marks the start of the clean run not yet copied. For "ab", a line feed, "cd", the scan
  // starts at 2, copies "ab", writes the escape, sets `from` to 3, and the last append adds "cd".
  std::size_t from = 0;
  for (; at < s.size(); ++at) {
    const auto c = static_cast<unsigned char>(s[at]);
    if (!IsControl(c)) continue;
    out.append(s.data() + from, at - from);
    AppendControlEscape(out, c);
    from = at + 1;
  }
  out.append(s.data() + from, s.size() - from);
}

// Writes `v` right-aligned into `at[0..width)`, zero-padded; `v` must fit.
void PutDigits(char* at, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// `width` is a minimum, unlike in PutDigits. Digits fill `buf` from its end, whose 20 places hold
// the largest 64-bit value: 42 with width 4 leaves "42" at buf + 18, preceded by two zeros. The do
// loop gives zero its one digit.
void AppendDigits(std::string& out, std::uint64_t v, int width) {
  char buf[20];
  int n = 0;
  do {
    buf[19 - n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 20);
  if (n < width) out.append(static_cast<std::size_t>(width - n), '0');
  out.append(buf + 20 - n, static_cast<std::size_t>(n));
}

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  std::uint64_t nanos;
};

Civil Split(Time t) {
  // Floor, not truncation, keeps the remainder non-negative before the unsigned cast: one
  // nanosecond before 1970 becomes 1969-12-31 23:59:59.999999999.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::uint64_t ns = static_cast<std::uint64_t>((t - day).count());
  const std::uint64_t secs = ns / 1'000'000'000;
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(secs / 3600),
               static_cast<unsigned>(secs / 60 % 60),
               static_cast<unsigned>(secs % 60),
               ns % 1'000'000'000};
}

// Writes the members of one JSON object, adding commas between them.
class Object final {
 public:
  // The brace opens here but closes only in End, as there is no destructor to do it. A nested
  // Object writes to the same string, so it must be ended before its parent adds another member.
  explicit Object(std::string& out) : out_(out) { out_ += '{'; }
  // Leaves the member half written: exactly one value must follow before the next Key or End.
  void Key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    json::AppendString(out_, k, false);
    out_ += ':';
  }
  void String(std::string_view k, std::string_view v) {
    Key(k);
    json::AppendString(out_, v, false);
  }
  void StringIfSet(std::string_view k, std::string_view v) {
    if (!v.empty()) String(k, v);
  }
  void End() { out_ += '}'; }
  std::string& Out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

void WriteService(Object& o, const Service& s) {
  o.Key("Service");
  Object v(o.Out());
  v.StringIfSet("Name", s.Name);
  v.StringIfSet("Version", s.Version);
  v.StringIfSet("Owner", s.Owner);
  v.StringIfSet("BuildNumber", s.BuildNumber);
  v.StringIfSet("CommitId", s.CommitSHA);
  v.StringIfSet("BuildVersion", s.BuildVersion);
  v.StringIfSet("Environment", s.Environment);
  v.End();
}

}  // namespace

Service ServiceOf(const Config& c) {
  // Filled by position, so the order must follow the declaration of Service; its members are all
  // strings, and a swap could go unnoticed.
  return Service{c.ServiceName, c.ServiceVersion, c.ServiceOwner,      c.BuildNumber,
                 c.CommitSHA,   c.BuildVersion,   c.CurrentEnvironment};
}

std::string CallerOf(std::string_view file, unsigned line) {
  std::string out;
  AppendCaller(out, file, line);
  return out;
}

void AppendCaller(std::string& out, std::string_view file, unsigned line) {
  // Adding nothing is what AppendTextHeaderFromCaller detects to write its placeholder.
  if (file.empty()) return;
  // Keep the last directory and the file name.
  const auto isSep = [](char c) { return c == '/' || c == '\\'; };
  std::size_t seen = 0;
  std::size_t cut = 0;
  for (std::size_t i = file.size(); i-- > 0;) {
    if (isSep(file[i]) && ++seen == 2) {
      cut = i + 1;
      break;
    }
  }
  out += file.substr(cut);
  out += ':';
  AppendDigits(out, line, 1);
}

void AppendTextTime(std::string& out, Time t) {
  const Civil c = Split(t);
  if (c.year >= 0 && c.year <= 9999) {
    // Every record starts with it: built in place and appended at once.
    char buf[] = "0000/00/00 00:00:00.000000";
    PutDigits(buf, static_cast<std::uint64_t>(c.year), 4);
    PutDigits(buf + 5, c.month, 2);
    PutDigits(buf + 8, c.day, 2);
    PutDigits(buf + 11, c.hour, 2);
    PutDigits(buf + 14, c.minute, 2);
    PutDigits(buf + 17, c.second, 2);
    // Cuts to microseconds without rounding, so the value stays within six digits and never
    // carries into the seconds.
    PutDigits(buf + 20, c.nanos / 1000, 6);
    out.append(buf, sizeof buf - 1);
    return;
  }
  AppendDigits(out, static_cast<std::uint64_t>(c.year), 4);
  out += '/';
  AppendDigits(out, c.month, 2);
  out += '/';
  AppendDigits(out, c.day, 2);
  out += ' ';
  AppendDigits(out, c.hour, 2);
  out += ':';
  AppendDigits(out, c.minute, 2);
  out += ':';
  AppendDigits(out, c.second, 2);
  out += '.';
  AppendDigits(out, c.nanos / 1000, 6);
}

void AppendRFC3339(std::string& out, Time t) {
  const Civil c = Split(t);
  AppendDigits(out, static_cast<std::uint64_t>(c.year), 4);
  out += '-';
  AppendDigits(out, c.month, 2);
  out += '-';
  AppendDigits(out, c.day, 2);
  out += 'T';
  AppendDigits(out, c.hour, 2);
  out += ':';
  AppendDigits(out, c.minute, 2);
  out += ':';
  AppendDigits(out, c.second, 2);
  if (c.nanos != 0) {
    std::string frac;
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes "005000000" and then
    // ".005". As nanos is not zero, the trimming loop stops at a digit.
    AppendDigits(frac, c.nanos, 9);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
}

void AppendTextHeaderToCaller(std::string& out, Time t, std::string_view host,
                              std::string_view service, std::string_view txn) {
  AppendTextTime(out, t);
  out += ' ';
  AppendTextField(out, host);
  out += ' ';
  AppendTextField(out, service);
  out += ' ';
  AppendTextField(out, txn);  // often a request's header value
  out += ' ';
}

void AppendTextHeaderFromCaller(std::string& out, std::size_t callerStart, std::string_view level) {
  // `callerStart` must be the size of `out` right after AppendTextHeaderToCaller; an unchanged
  // size means no caller was written.
  if (out.size() == callerStart) out += "????:0";
  out += ": ";
  AppendTextField(out, level);  // a caller-built event's own text
  out += ' ';
}

void AppendTextMessage(std::string& out, std::string_view message) {
  const std::size_t start = out.size();
  out += message;
  EndTextMessage(out, start);
}

void EndTextMessage(std::string& out, std::size_t messageStart) {
  // A line feed that ends the message is the record's own end; any other control byte is escaped.
  const bool ended = out.size() > messageStart && out.back() == '\n';
  const std::size_t end = out.size() - (ended ? 1 : 0);
  const std::size_t first =
      FirstControl(std::string_view(out).substr(messageStart, end - messageStart));
  if (first == std::string_view::npos) {  // nearly always: the line is done
    if (!ended) out += '\n';
    return;
  }
  // Copied out first because the resize cuts these bytes off and AppendTextField then writes over
  // their place. With the message "a\nb\n" at offset 10, `end` is 13 and `first` is 1, so "\nb" is
  // saved, `out` shrinks to 11, and the escaped tail and a new line feed follow.
  const std::string tail = out.substr(messageStart + first, end - messageStart - first);
  out.resize(messageStart + first);
  AppendTextField(out, tail);
  out += '\n';
}

void AppendStructuredRecord(std::string& out, std::string_view caller, Time date,
                            std::string_view level, std::string_view message, std::string_view host,
                            const Service& service, std::string_view txn) {
  Object rec(out);
  if (!caller.empty()) rec.String("Caller", caller);

  rec.Key("Event");
  {
    Object e(out);
    e.Key("Date");
    // Quoted by hand, since the digits and punctuation of the date need no JSON escaping.
    out += '"';
    AppendRFC3339(out, date);
    out += '"';
    e.StringIfSet("Type", level);
    e.StringIfSet("Message", message);
    e.End();
  }

  // Written even when the host is empty, giving an empty object; Service and Resource behave
  // alike.
  rec.Key("Host");
  {
    Object h(out);
    h.StringIfSet("HostName", host);
    h.End();
  }
  WriteService(rec, service);

  rec.Key("Resource");
  {
    Object o(out);
    o.StringIfSet("CorrelationId", txn);
    o.End();
  }
  rec.End();
  out += '\n';
}

}  // namespace logger::record
