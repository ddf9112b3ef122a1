#include "server/response.h"

#include <array>
#include <cctype>
#include <cstdio>

#include "platform/file.h"
#include "runtime/util/ascii.h"
#include "runtime/util/http_status.h"
#include "utils/headers.h"

namespace server {
namespace {

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A UTF-8 sequence: copied when valid, U+FFFD otherwise; U+2028 and U+2029 escaped.
    std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (c > 0xf4) len = 0;
    bool ok = len != 0 && i + len <= s.size();
    std::uint32_t cp = 0;
    if (ok) {
      cp = c & (0x7f >> len);
      for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xc0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3f);
      }
      if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
                 (cp >= 0xd800 && cp <= 0xdfff))) {
        ok = false;
      }
    }
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string HexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const std::string& Request::Header(std::string_view name) const {
  static const std::string kAbsent;
  for (const auto& [k, v] : Headers) {
    if (util::EqualFold(k, name)) return v;
  }
  return kAbsent;
}

model::HeaderMap Request::HeaderMap() const {
  model::HeaderMap m;
  for (const auto& [k, v] : Headers) {
    // What belongs to this connection to the gateway stays here: the download must not carry it.
    if (utils::IsNeverForwarded(k)) continue;
    m[CanonicalHeaderKey(k)].push_back(v);
  }
  return m;
}

void Reply::Set(std::string_view name, std::string value) {
  for (auto it = Headers.begin(); it != Headers.end();) {
    if (util::EqualFold(it->first, name)) {
      it = Headers.erase(it);
    } else {
      ++it;
    }
  }
  Headers.emplace_back(std::string(name), std::move(value));
}

std::string Reply::Get(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (util::EqualFold(k, name)) return v;
  }
  return {};
}

std::string PackageStatusJSON(const gateway::PackageStatus& s) {
  std::string out = "{";
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, k);
    out += ':';
  };
  if (!s.Status.empty()) {
    key("status");
    AppendJSONString(out, s.Status);
  }
  if (s.Code != 0) {
    key("code");
    out += std::to_string(s.Code);
  }
  if (!s.Message.empty()) {
    key("message");
    AppendJSONString(out, s.Message);
  }
  out += "}\n";
  return out;
}

std::string CleanSlashPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view el = p.substr(i, j - i);
    if (el.empty() || el == ".") {
      // skip
    } else if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

namespace {

// The bytes a URL path keeps as they are: ASCII letters and digits and "-_.~$&+,/:;=@".
constexpr std::array<bool, 256> PathKeeps() {
  std::array<bool, 256> keep{};
  for (int c = 0; c < 256; ++c) {
    keep[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return keep;
}
constexpr std::array<bool, 256> kPathKeeps = PathKeeps();

}  // namespace

std::string EscapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size() + p.size() / 8);
  std::size_t kept = 0;  // start of the run of kept bytes not yet copied
  for (std::size_t i = 0; i < p.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (kPathKeeps[c]) continue;
    out.append(p.substr(kept, i - kept));
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
    kept = i + 1;
  }
  out.append(p.substr(kept));
  return out;
}

std::string EscapeFileLocation(std::string_view location, bool windows) {
  if (!windows) return EscapePath(location);
  std::string out;
  std::size_t from = 0;
  for (auto sep = location.find('\\'); sep != std::string_view::npos; sep = location.find('\\', from)) {
    out += EscapePath(location.substr(from, sep - from));
    out += '\\';
    from = sep + 1;
  }
  out += EscapePath(location.substr(from));
  return out;
}

errors::Result<std::string> UnescapePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out += p[i];
      continue;
    }
    const int hi = i + 1 < p.size() ? FromHex(p[i + 1]) : -1;
    const int lo = i + 2 < p.size() ? FromHex(p[i + 2]) : -1;
    if (hi < 0 || lo < 0) return errors::Fail("invalid URL escape \"" + std::string(p.substr(i, 3)) + "\"");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

void Redirect(Reply& w, const Request& r, std::string_view url, int code) {
  std::string target(url);
  // Only plain paths are touched; a URL with a scheme or host is used as given.
  const bool absoluteURL = target.find("://") != std::string::npos || target.starts_with("//");
  if (!absoluteURL) {
    std::string oldPath = r.Path.empty() ? "/" : r.Path;
    if (target.empty() || target.front() != '/') {
      target = oldPath.substr(0, oldPath.rfind('/') + 1) + target;
    }
    std::string query;
    if (const auto q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    const bool trailing = !target.empty() && target.back() == '/';
    target = CleanSlashPath(target);
    if (trailing && target.back() != '/') target += '/';
    target += query;
  }
  const std::string location = HexEscapeNonASCII(target);
  w.Set("Location", location);
  const bool hadType = !w.Get("Content-Type").empty();
  if (!hadType && (r.Method == "GET" || r.Method == "HEAD")) w.Set("Content-Type", "text/html; charset=utf-8");
  w.Status = code;
  w.Body.clear();
  if (!hadType && r.Method == "GET") {
    w.Body = "<a href=\"" + HTMLEscape(location) + "\">" + std::string(util::ReasonPhrase(code)) + "</a>.\n\n";
  }
}

}  // namespace server
