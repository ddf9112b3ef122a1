/*
 * Turns raw digest bytes into lower-case hexadecimal and wraps New, Write and Sum into a single
 * call that stops at the first error and passes it on.
 */
#include "checksum/digest.h"

namespace checksum::digest {

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // High four bits first: 0xA7 gives "a", then "7".
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0f];
  }
  return hex;
}

errors::Result<std::string> HexDigest(Algorithm algorithm, std::string_view data) {
  auto h = New(algorithm);
  if (!h) return errors::Fail(h.error());
  if (auto err = (*h)->Write(data.data(), data.size())) return errors::Fail(err);
  auto sum = (*h)->Sum();
  if (!sum) return errors::Fail(sum.error());
  return HexEncode(*sum);
}

}  // namespace checksum::digest
