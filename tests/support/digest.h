// Digests of a text as lower-case hexadecimal, for tests that serve packages with checksums. They
// come from the system's cryptography through the seam the checksum services use, whose own tests
// check it against published test vectors.
#pragma once

#include <stdexcept>
#include <string>

#include "checksum/digest.h"

namespace testsupport {

inline std::string DigestHex(checksum::digest::Algorithm algorithm, const std::string& s) {
  auto hex = checksum::digest::HexDigest(algorithm, s);
  if (!hex) throw std::runtime_error(hex.error().Text());
  return *hex;
}

inline std::string Md5Hex(const std::string& s) {
  return DigestHex(checksum::digest::Algorithm::kMD5, s);
}
inline std::string Sha1Hex(const std::string& s) {
  return DigestHex(checksum::digest::Algorithm::kSHA1, s);
}
inline std::string Sha256Hex(const std::string& s) {
  return DigestHex(checksum::digest::Algorithm::kSHA256, s);
}

}  // namespace testsupport
