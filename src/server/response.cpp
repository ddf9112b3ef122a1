#include "server/response.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "json/json.h"
#include "platform/file.h"
#include "runtime/util/ascii.h"
#include "runtime/util/http_status.h"
#include "runtime/util/percent.h"
#include "utils/headers.h"

namespace server {
namespace {

void AppendHTMLEscaped(std::string& out, std::string_view s) {
  // Runs without a special character are copied whole.
  for (std::size_t at = 0; at < s.size();) {
    // A plain test per byte: find_first_of runs a search of the five specials for every byte.
    const std::size_t special = static_cast<std::size_t>(
        std::find_if(
            s.begin() + static_cast<std::ptrdiff_t>(at), s.end(),
            [](char c) { return c == '<' || c == '>' || c == '&' || c == '\'' || c == '"'; }) -
        s.begin());
    out.append(s.substr(at, special - at));
    if (special == s.size()) break;
    switch (s[special]) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += "&#34;";
        break;
    }
    at = special + 1;
  }
}

bool IsASCII(unsigned char c) { return c < 0x80; }

// Bytes past ASCII as %XX; a text without any is returned as it is.
std::string HexEscapeNonASCII(std::string s) {
  if (std::all_of(s.begin(), s.end(),
                  [](char ch) { return IsASCII(static_cast<unsigned char>(ch)); }))
    return s;
  return util::PercentEncode(s, IsASCII);
}

}  // namespace

const std::string& Request::Header(std::string_view name) const {
  // The result is a reference, so a missing header needs an empty string that outlives the call. A
  // caller cannot tell a missing header from an empty one.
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
    // Canonical names merge entries that differ in case alone; their values stay in the order
    // received.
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
  // The new entry goes to the end of the list, so setting a name again changes its position. The
  // name is read after the erasing above and must not point into Headers.
  Headers.emplace_back(name, std::move(value));
}

const std::string& Reply::Get(std::string_view name) const {
  static const std::string kAbsent;
  for (const auto& [k, v] : Headers) {
    if (util::EqualFold(k, name)) return v;
  }
  return kAbsent;
}

void WriteStatusReply(Reply& w, std::string_view status, std::string_view message, int code) {
  w.Set("Content-Type", "application/json");
  w.Status = code;
  // A file attached earlier is dropped, leaving the JSON as the content. Headers other than
  // Content-Type stay as they were.
  w.File.reset();
  w.Body = PackageStatusJSON({std::string(status), code, std::string(message)});
}

std::string PackageStatusJSON(const gateway::PackageStatus& s) {
  std::string out;
  out.reserve(s.Status.size() + s.Message.size() + 48);  // one allocation for the usual reply
  out += '{';
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    json::AppendString(out, k, true);
    out += ':';
  };
  if (!s.Status.empty()) {
    key("status");
    json::AppendString(out, s.Status, true);
  }
  if (s.Code != 0) {
    key("code");
    out += std::to_string(s.Code);
  }
  if (!s.Message.empty()) {
    key("message");
    json::AppendString(out, s.Message, true);
  }
  out += "}\n";
  return out;
}

bool IsCleanRootedPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  // A trailing slash is accepted: in "/a/" the index moves from 1 to 3, the end, and no empty
  // element is seen. "//" does yield one and fails.
  for (std::size_t i = 1; i < p.size();) {
    const std::size_t j = std::min(p.find('/', i), p.size());
    const std::string_view el = p.substr(i, j - i);
    if (el.empty() || el == "." || el == "..") return false;
    i = j + 1;
  }
  return true;
}

std::string CleanSlashPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  // One pass into one text: an element is copied, "." and empty ones are dropped, ".." takes back
  // the last element still in the text (or stays, at the front of an unrooted path).
  std::string out;
  out.reserve(p.size());
  std::size_t r = 0;
  std::size_t dotdot = 0;  // the text before this point cannot be taken back
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  const std::size_t n = p.size();
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      // Reading p[r + 1] in this test is in bounds, since the branch before has already taken a
      // "." at the very end.
      r += 2;
      // Takes back the last element with its slash: for "/a/b/../c" the text shrinks from "/a/b"
      // to "/a" and ends as "/a/c". At the root there is nothing to take back and ".." is dropped.
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // A ".." that was kept must not be removed by the next one: "a/../../b" gives "../b", and
        // "../.." stays as it is.
        dotdot = out.size();
      }
    } else {
      // A slash goes before each element but the first, as a rooted text already begins with one.
      if (out.size() != (rooted ? 1u : 0u)) out += '/';
      const std::size_t end = std::min(p.find('/', r), n);
      out.append(p.substr(r, end - r));
      r = end;
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string EscapeFileLocation(std::string_view location, bool windows) {
  if (!windows) return util::PercentEncode(location, util::KeptInPath);
  std::string out;
  std::size_t from = 0;
  for (auto sep = location.find('\\'); sep != std::string_view::npos;
       sep = location.find('\\', from)) {
    out += util::PercentEncode(location.substr(from, sep - from), util::KeptInPath);
    out += '\\';
    from = sep + 1;
  }
  out += util::PercentEncode(location.substr(from), util::KeptInPath);
  return out;
}

namespace {

// The length of the valid UTF-8 sequence at s[i] (a byte of 0x80 or more); 0 when it is not one.
std::size_t UTF8SequenceLength(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
  };
  const auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return at(k) >= lo && at(k) <= hi;
  };
  const unsigned b = at(i);
  if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    const bool second =
        cont(i + 1, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF);  // no surrogates
    return second && cont(i + 2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const bool second =
        cont(i + 1, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF);  // up to U+10FFFF
    return second && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The characters RFC 8187 lets an extended parameter value carry as they are.
bool IsAttrChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string AttachmentDisposition(std::string_view name) {
  std::string quoted, extended;
  bool wide = false, validUTF8 = true;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      const bool replaced = IsControl(c) || c == '"' || c == '\\';
      quoted += replaced ? '_' : static_cast<char>(c);
      const unsigned char e = IsControl(c) ? '_' : c;
      if (IsAttrChar(e)) {
        extended += static_cast<char>(e);
      } else {
        util::AppendPercentEscaped(extended, e);
      }
      ++i;
      continue;
    }
    wide = true;
    quoted += '_';  // one per character: the fallback keeps the name's shape
    std::size_t n = UTF8SequenceLength(name, i);
    if (n == 0) {
      validUTF8 = false;
      n = 1;
    }
    for (std::size_t k = i; k < i + n; ++k)
      util::AppendPercentEscaped(extended, static_cast<unsigned char>(name[k]));
    i += n;
  }
  std::string out = "attachment; filename=\"" + quoted + "\"";
  // A name that is not UTF-8 cannot be labelled as such: its fallback is all that goes out.
  if (wide && validUTF8) out += "; filename*=UTF-8''" + extended;
  return out;
}

void Redirect(Reply& w, const Request& r, std::string target, int code) {
  // Only plain paths are touched; a URL with a scheme or host is used as given.
  const bool absoluteURL = target.find("://") != std::string::npos || target.starts_with("//");
  if (!absoluteURL) {
    if (target.empty() || target.front() != '/') {
      const std::string_view oldPath =
          r.Path.empty() ? std::string_view("/") : std::string_view(r.Path);
      target.insert(0, oldPath.substr(0, oldPath.rfind('/') + 1));
    }
    std::string query;
    if (const auto q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    if (!IsCleanRootedPath(target)) {
      const bool trailing = !target.empty() && target.back() == '/';
      target = CleanSlashPath(target);
      if (trailing && target.back() != '/') target += '/';
    }
    target += query;
  }
  std::string location = HexEscapeNonASCII(std::move(target));
  const bool hadType = !w.Get("Content-Type").empty();
  std::string body;
  if (!hadType && r.Method == "GET") {
    const std::string_view reason = util::ReasonPhrase(code);
    body.reserve(location.size() + reason.size() + 24);
    body.append("<a href=\"");
    AppendHTMLEscaped(body, location);
    body.append("\">").append(reason).append("</a>.\n\n");
  }
  w.Set("Location", std::move(location));
  if (!hadType && (r.Method == "GET" || r.Method == "HEAD"))
    w.Set("Content-Type", "text/html; charset=utf-8");
  w.Status = code;
  w.Body = std::move(body);
}

}  // namespace server
