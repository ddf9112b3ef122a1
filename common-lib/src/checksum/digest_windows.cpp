/*
 * Computes digests through Windows CNG. New takes a shared provider, asks it how large a hash
 * object and a digest are, and creates the hash inside a buffer that the resulting CngHash then
 * owns. Write feeds it in pieces, Sum reads the fixed-length result, and failures carry the
 * NTSTATUS in hexadecimal.
 */
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <string>
#include <vector>

#include "checksum/digest.h"

namespace checksum::digest {
namespace {

// Warning and error codes have the top bit set and are negative; success and informational codes
// pass.
bool Ok(NTSTATUS s) { return s >= 0; }

// The algorithm providers are opened once per process and shared: CNG allows concurrent hash
// objects on one provider, and opening a provider is the expensive step.
BCRYPT_ALG_HANDLE Provider(Algorithm algorithm, NTSTATUS& status) {
  struct Providers {
    BCRYPT_ALG_HANDLE md5 = nullptr, sha1 = nullptr, sha256 = nullptr;
    // A failed open is remembered: each later New for that algorithm reports the stored status,
    // while the others still work.
    NTSTATUS md5Status = 0, sha1Status = 0, sha256Status = 0;
    Providers() {
      md5Status = BCryptOpenAlgorithmProvider(&md5, BCRYPT_MD5_ALGORITHM, nullptr, 0);
      sha1Status = BCryptOpenAlgorithmProvider(&sha1, BCRYPT_SHA1_ALGORITHM, nullptr, 0);
      sha256Status = BCryptOpenAlgorithmProvider(&sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    }
  };
  // A local static is initialised once even when several threads arrive together.
  static const Providers p;
  switch (algorithm) {
    case Algorithm::kMD5:
      status = p.md5Status;
      return p.md5;
    case Algorithm::kSHA1:
      status = p.sha1Status;
      return p.sha1;
    default:
      status = p.sha256Status;
      return p.sha256;
  }
}

errors::Error Failure(const char* what, NTSTATUS s) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(s));
  return errors::Error::New(std::string(what) + ": NTSTATUS " + code);
}

class CngHash final : public Hash {
 public:
  CngHash(BCRYPT_HASH_HANDLE h, std::vector<UCHAR> object, ULONG length)
      : h_(h), object_(std::move(object)), length_(length) {}
  // The body runs before object_ is released, so the hash is destroyed while its working memory
  // still exists.
  ~CngHash() override { BCryptDestroyHash(h_); }

  errors::Error Write(const void* data, std::size_t n) override {
    const auto* p = static_cast<const UCHAR*>(data);
    while (n > 0) {  // BCryptHashData takes a ULONG length
      // Pieces are at most 1 GiB: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
      const ULONG piece = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
      if (NTSTATUS s = BCryptHashData(h_, const_cast<PUCHAR>(p), piece, 0); !Ok(s))
        return Failure("digest update failed", s);
      p += piece;
      n -= piece;
    }
    return {};
  }

  errors::Result<std::string> Sum() override {
    std::string out(length_, '\0');
    // CNG requires the output length to equal the digest's length exactly, hence the queried
    // length_.
    if (NTSTATUS s = BCryptFinishHash(h_, reinterpret_cast<PUCHAR>(out.data()), length_, 0);
        !Ok(s)) {
      return errors::Fail(Failure("digest cannot be finished", s));
    }
    return out;
  }

 private:
  BCRYPT_HASH_HANDLE h_;
  std::vector<UCHAR> object_;  // the hash's working memory, owned by the caller in CNG
  ULONG length_;
};

}  // namespace

errors::Result<std::unique_ptr<Hash>> New(Algorithm algorithm) {
  NTSTATUS s = 0;
  BCRYPT_ALG_HANDLE alg = Provider(algorithm, s);
  if (!Ok(s) || alg == nullptr) return errors::Fail(Failure("digest cannot be initialised", s));
  ULONG objectSize = 0, hashLength = 0, got = 0;
  if (s = BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectSize),
                            sizeof objectSize, &got, 0);
      !Ok(s)) {
    return errors::Fail(Failure("digest cannot be initialised", s));
  }
  if (s = BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&hashLength),
                            sizeof hashLength, &got, 0);
      !Ok(s)) {
    return errors::Fail(Failure("digest cannot be initialised", s));
  }
  std::vector<UCHAR> object(objectSize);
  BCRYPT_HASH_HANDLE h = nullptr;
  if (s = BCryptCreateHash(alg, &h, object.data(), objectSize, nullptr, 0, 0); !Ok(s)) {
    return errors::Fail(Failure("digest cannot be initialised", s));
  }
  // Moving the vector hands over its heap block without relocating it, so the address given to
  // BCryptCreateHash stays valid.
  return std::unique_ptr<Hash>(std::make_unique<CngHash>(h, std::move(object), hashLength));
}

}  // namespace checksum::digest
