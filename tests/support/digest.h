// Digests of a text as lower-case hexadecimal, for tests that serve packages with checksums. They
// come from the system's cryptography through the seam the checksum services use, whose own tests
// check it against published test vectors.
#pragma once

#include <stdexcept>
#include <string>

#include "checksum/digest.h"

namespace testsupport {

inline std::string DigestHex(checksum::digest::Algorithm algorithm, const std::string& s) {
  auto h = checksum::digest::New(algorithm);
  if (!h) throw std::runtime_error(h.error().Text());
  if (auto err = (*h)->Write(s.data(), s.size())) throw std::runtime_error(err.Text());
  auto sum = (*h)->Sum();
  if (!sum) throw std::runtime_error(sum.error().Text());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : *sum) {
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

inline std::string Md5Hex(const std::string& s) { return DigestHex(checksum::digest::Algorithm::kMD5, s); }
inline std::string Sha1Hex(const std::string& s) { return DigestHex(checksum::digest::Algorithm::kSHA1, s); }
inline std::string Sha256Hex(const std::string& s) { return DigestHex(checksum::digest::Algorithm::kSHA256, s); }

}  // namespace testsupport
