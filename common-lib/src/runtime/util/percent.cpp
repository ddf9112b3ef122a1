#include "runtime/util/percent.h"

#include <array>

#include "runtime/util/ascii.h"
#include "textfmt/textfmt.h"

namespace util {
namespace {

constexpr std::array<bool, 256> PathKeeps() {
  std::array<bool, 256> keep{};
  for (int c = 0; c < 256; ++c) {
    keep[c] =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return keep;
}
constexpr std::array<bool, 256> kPathKeeps = PathKeeps();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

void AppendPercentEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

std::string PercentEncode(std::string_view s, bool (*keep)(unsigned char c)) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  std::size_t kept = 0;  // start of the run of kept bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (keep(c)) continue;
    out.append(s.substr(kept, i - kept));
    AppendPercentEscaped(out, c);
    kept = i + 1;
  }
  out.append(s.substr(kept));
  return out;
}

bool KeptInPath(unsigned char c) { return kPathKeeps[c]; }

errors::Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) {
      return errors::Fail(textfmt::Sprintf("invalid URL escape %q", std::string(s.substr(i, 3))));
    }
    out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace util
