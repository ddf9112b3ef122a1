// Message digests from the system's cryptography: OpenSSL on POSIX (digest_posix.cpp), CNG on
// Windows (digest_windows.cpp). The checksum services build on this seam.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace checksum::digest {

enum class Algorithm { kMD5, kSHA1, kSHA256 };

// One running digest: fed with Write, finished once with Sum.
class Hash {
 public:
  virtual ~Hash() = default;
  virtual errors::Error Write(const void* data, std::size_t n) = 0;
  // The digest's raw bytes (16, 20 or 32 of them).
  virtual errors::Result<std::string> Sum() = 0;
};

errors::Result<std::unique_ptr<Hash>> New(Algorithm algorithm);

// Digest bytes in lower-case hexadecimal, the form checksums are written in.
std::string HexEncode(std::string_view bytes);
// The lower-case hexadecimal digest of `data`.
errors::Result<std::string> HexDigest(Algorithm algorithm, std::string_view data);

}  // namespace checksum::digest
