#include "textfmt/textfmt.h"

#include <charconv>
#include <cstdio>

#include "runtime/util/ascii.h"

namespace textfmt {
namespace {

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (IsControl(c)) {
      AppendControlEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Needs 0 <= v <= 99; 7 gives "07".
void AppendTwo(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

void AppendControlEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

void Pad(State& st, std::string_view text) {
  const int n = static_cast<int>(text.size());
  // An unset width is -1 and ends here as well. Widths count bytes, not characters, and longer
  // text is never cut.
  if (st.width <= n) {
    st.out += text;
    return;
  }
  const std::size_t fill = static_cast<std::size_t>(st.width - n);
  if (st.minus) {
    st.out += text;
    st.out.append(fill, ' ');
  } else if (st.zero && !text.empty() && (text[0] == '-' || text[0] == '+')) {
    // Zeros go between the sign and the digits: "-42" at width 6 gives -00042.
    st.out += text[0];
    st.out.append(fill, '0');
    st.out += text.substr(1);
  } else {
    st.out.append(fill, st.zero ? '0' : ' ');
    st.out += text;
  }
}

void WriteBadVerb(State& st, std::string_view valueText) {
  st.out += "%!";
  st.out += st.verb;
  st.out += '(';
  st.out += valueText;
  st.out += ')';
}

void WriteString(State& st, std::string_view s) {
  switch (st.verb) {
    case 'v':
    case 's':
      if (st.precision >= 0 && static_cast<std::size_t>(st.precision) < s.size())
        s = s.substr(0, st.precision);
      Pad(st, s);
      return;
    case 'q': {
      std::string q;
      AppendQuoted(q, s);
      Pad(st, q);
      return;
    }
    case 'x':
    case 'X': {
      const char* digits = st.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      std::string h;
      for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
      }
      Pad(st, h);
      return;
    }
    default:
      WriteBadVerb(st, std::string("string=") + std::string(s));
  }
}

void WriteUint(State& st, unsigned long long v) {
  char buf[80];
  int base = 10;
  switch (st.verb) {
    case 'v':
    case 'd':
      base = 10;
      break;
    case 'x':
    case 'X':
      base = 16;
      break;
    case 'o':
      base = 8;
      break;
    case 'b':
      base = 2;
      break;
    case 'c': {
      char c = static_cast<char>(v);
      Pad(st, std::string_view(&c, 1));
      return;
    }
    default:
      WriteBadVerb(st, std::to_string(v));
      return;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string text(buf, end);
  if (st.verb == 'X') {
    text = util::ToUpper(std::move(text));
  }
  if (st.sharp && base == 16) text = (st.verb == 'X' ? "0X" : "0x") + text;
  if (st.plus && st.verb != 'v') text = "+" + text;
  Pad(st, text);
}

void WriteInt(State& st, long long v) {
  if (v >= 0) {
    WriteUint(st, static_cast<unsigned long long>(v));
    return;
  }
  if (st.verb == 'c') {
    WriteUint(st, static_cast<unsigned long long>(v));
    return;
  }
  // Format the magnitude, then put the sign in front (before any zero padding).
  std::string magnitude;
  // The inner state has no width and no '+', so the magnitude comes back bare and is padded only
  // once, with its sign. '#' is kept: -255 with %#x gives -0xff.
  State inner{magnitude, st.verb, false, st.sharp};
  // Negating as unsigned also works for the smallest long long, whose magnitude does not fit in a
  // long long.
  WriteUint(inner, 0ULL - static_cast<unsigned long long>(v));
  // Digits never start with '%', so this is the text of WriteBadVerb, which goes out without sign
  // or padding.
  if (!magnitude.empty() && magnitude[0] == '%') {
    st.out += magnitude;
    return;
  }
  Pad(st, "-" + magnitude);
}

void WriteDouble(State& st, double v) {
  char buf[128];
  char* end = buf;
  switch (st.verb) {
    case 'v':
    case 'g':
      if (st.precision >= 0) {
        end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, st.precision).ptr;
      } else {
        end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general).ptr;
      }
      break;
    case 'f':
    case 'F':
      end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed,
                          st.precision < 0 ? 6 : st.precision)
                .ptr;
      break;
    case 'e':
      end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific,
                          st.precision < 0 ? 6 : st.precision)
                .ptr;
      break;
    default:
      end = std::to_chars(buf, buf + sizeof buf, v).ptr;
      WriteBadVerb(st, std::string(buf, end));
      return;
  }
  std::string text(buf, end);
  if (st.plus && st.verb != 'v' && v >= 0) text = "+" + text;
  Pad(st, text);
}

void WriteBool(State& st, bool v) {
  if (st.verb == 'v' || st.verb == 't') {
    Pad(st, v ? "true" : "false");
  } else {
    WriteBadVerb(st, v ? "bool=true" : "bool=false");
  }
}

void WriteError(State& st, const errors::Error& e) {
  if (!e) {
    Pad(st, "<nil>");
    return;
  }
  switch (st.verb) {
    case 's':
    case 'v':
      Pad(st, e.Format(st.verb, st.plus));
      return;
    case 'q': {
      std::string q;
      AppendQuoted(q, e.Text());
      Pad(st, q);
      return;
    }
    default:
      WriteBadVerb(st, e.Text());
  }
}

void WriteTime(State& st, std::chrono::sys_seconds t, long long ns) {
  // The default form of a point in time: 2024-03-05 14:07:09.5 +0000 UTC.
  using namespace std::chrono;
  // Floor keeps the time of day between 0 and 24 hours for dates before 1970, as AppendTwo needs.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{t - day};
  std::string s;
  const int y = static_cast<int>(ymd.year());
  char ybuf[16];
  std::snprintf(ybuf, sizeof ybuf, "%04d", y);
  s += ybuf;
  s += '-';
  AppendTwo(s, static_cast<int>(static_cast<unsigned>(ymd.month())));
  s += '-';
  AppendTwo(s, static_cast<int>(static_cast<unsigned>(ymd.day())));
  s += ' ';
  AppendTwo(s, static_cast<int>(hms.hours().count()));
  s += ':';
  AppendTwo(s, static_cast<int>(hms.minutes().count()));
  s += ':';
  AppendTwo(s, static_cast<int>(hms.seconds().count()));
  if (ns != 0) {
    char fbuf[16];
    // Nine digits keep the leading zeros before the trailing ones are cut: 5000000 ns gives
    // "005000000", then .005.
    std::snprintf(fbuf, sizeof fbuf, "%09lld", ns);
    std::string frac(fbuf);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += '.';
    s += frac;
  }
  s += " +0000 UTC";
  if (st.verb == 'v' || st.verb == 's') {
    Pad(st, s);
  } else {
    WriteBadVerb(st, s);
  }
}

void WriteDuration(State& st, std::chrono::nanoseconds d) {
  // Go-style duration text: 1h2m3.5s, 1.5ms, 0s.
  long long v = d.count();
  std::string s;
  const bool neg = v < 0;
  unsigned long long u =
      neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  auto frac = [](unsigned long long value, unsigned long long unit) {
    std::string r = std::to_string(value / unit);
    unsigned long long rem = value % unit;
    if (rem) {
      std::string digits = std::to_string(unit + rem).substr(1);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      r += "." + digits;
    }
    return r;
  };
  if (u == 0) {
    s = "0s";
  } else if (u < 1000ULL) {
    s = std::to_string(u) + "ns";
  } else if (u < 1000000ULL) {
    s = frac(u, 1000ULL) + "\xC2\xB5s";
  } else if (u < 1000000000ULL) {
    s = frac(u, 1000000ULL) + "ms";
  } else {
    const unsigned long long secNs = 1000000000ULL;
    unsigned long long h = u / (3600 * secNs);
    u -= h * 3600 * secNs;
    unsigned long long m = u / (60 * secNs);
    u -= m * 60 * secNs;
    if (h) s += std::to_string(h) + "h";
    if (h || m) s += std::to_string(m) + "m";
    s += frac(u, secNs) + "s";
  }
  if (neg) s = "-" + s;
  if (st.verb == 'v' || st.verb == 's') {
    Pad(st, s);
  } else if (st.verb == 'd') {
    WriteInt(st, v);
  } else {
    WriteBadVerb(st, s);
  }
}

std::string Vsprintf(std::string_view format, std::span<const Arg> args) {
  std::string out;
  // The 16 bytes per argument are only an estimate; the string grows if they do not suffice.
  out.reserve(format.size() + 16 * args.size());
  AppendVsprintf(out, format, args);
  return out;
}

void AppendVsprintf(std::string& out, std::string_view format, std::span<const Arg> args) {
  std::size_t argIndex = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    State st{out};
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '+')
        st.plus = true;
      else if (c == '-')
        st.minus = true;
      else if (c == '#')
        st.sharp = true;
      else if (c == '0')
        st.zero = !st.minus;
      else if (c == ' ')
        st.space = true;
      else
        break;
    }
    auto readNumber = [&](int& target) {
      if (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
        target = 0;
        while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
          target = target * 10 + (format[i] - '0');
          ++i;
        }
      }
    };
    readNumber(st.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      st.precision = 0;
      readNumber(st.precision);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    st.verb = format[i++];
    if (st.verb == '%') {
      out += '%';
      continue;
    }
    if (argIndex >= args.size()) {
      out += "%!";
      out += st.verb;
      out += "(MISSING)";
      continue;
    }
    args[argIndex++].Write(st);
  }
  if (argIndex < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argIndex; k < args.size(); ++k) {
      if (k > argIndex) out += ", ";
      State st{out};
      args[k].Write(st);
    }
    out += ')';
  }
}

}  // namespace textfmt
