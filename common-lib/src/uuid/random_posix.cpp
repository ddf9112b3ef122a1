/*
 * Fills the caller's buffer with random bytes from OpenSSL.
 */
#include <openssl/rand.h>

#include <climits>

#include "uuid/random.h"

namespace uuid {

errors::Error RandomBytes(void* buf, std::size_t n) {
  // RAND_bytes takes an int, so a larger n fails before the cast could change it.
  if (n > INT_MAX || RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) != 1) {
    return errors::Error::New("random source failed");
  }
  return {};
}

}  // namespace uuid
