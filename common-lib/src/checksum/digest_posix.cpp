/*
 * Runs MD5, SHA-1 and SHA-256 through OpenSSL's EVP interface. New prepares a context for the
 * chosen algorithm and hands it to an EvpHash, which feeds it in Write and closes it in Sum; the
 * context is freed with the object. Once Sum has run, the context takes no more data.
 */
#include <openssl/evp.h>

#include "checksum/digest.h"

namespace checksum::digest {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class EvpHash final : public Hash {
 public:
  explicit EvpHash(EVP_MD_CTX* ctx) : ctx_(ctx) {}

  errors::Error Write(const void* data, std::size_t n) override {
    // Zero bytes skip the update, so data may be null when n is 0.
    if (n > 0 && EVP_DigestUpdate(ctx_.get(), data, n) != 1)
      return errors::Error::New("digest update failed");
    return {};
  }

  errors::Result<std::string> Sum() override {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1)
      return errors::Fail("digest cannot be finished");
    // len is the digest's real size, 20 for SHA-1 for instance; the buffer fits the largest
    // digest.
    return std::string(reinterpret_cast<const char*>(out), len);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

}  // namespace

errors::Result<std::unique_ptr<Hash>> New(Algorithm algorithm) {
  const EVP_MD* md = algorithm == Algorithm::kMD5    ? EVP_md5()
                     : algorithm == Algorithm::kSHA1 ? EVP_sha1()
                                                     : EVP_sha256();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
    return errors::Fail("digest cannot be initialised");
  return std::unique_ptr<Hash>(std::make_unique<EvpHash>(ctx.release()));
}

}  // namespace checksum::digest
