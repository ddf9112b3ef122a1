// Letter case of ASCII text: header names, schemes, keys and option values are compared and folded
// the same way everywhere, bytes outside ASCII left as they are whatever the process's locale says.
#pragma once

#include <string>
#include <string_view>

namespace util {

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// 0-9, a-f, A-F, whatever the locale.
constexpr bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Equal without regard to ASCII letter case.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

inline std::string ToLower(std::string s) {
  for (char& c : s) c = AsciiLower(c);
  return s;
}
inline std::string ToUpper(std::string s) {
  for (char& c : s) c = AsciiUpper(c);
  return s;
}

// A character that may appear in an HTTP token such as a header name.
constexpr bool IsTokenChar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c < 0x21 || c > 0x7e) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(ch) == std::string_view::npos;
}

// The canonical form of a header name: the first letter and every letter after a hyphen upper
// case, the rest lower case ("x-forwarded-for" -> "X-Forwarded-For"); a name that is not a token
// is returned as it is.
inline std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    if (!IsTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    c = upper ? AsciiUpper(c) : AsciiLower(c);
    upper = c == '-';
  }
  return out;
}

}  // namespace util
