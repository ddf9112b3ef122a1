#include <windows.h>
#include <bcrypt.h>

#include <climits>

#include "uuid/random.h"

namespace uuid {

errors::Error RandomBytes(void* buf, std::size_t n) {
  if (n > ULONG_MAX || BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(n),
                                       BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
    return errors::Error::New("random source failed");
  }
  return {};
}

}  // namespace uuid
