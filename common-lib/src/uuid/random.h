// Cryptographically strong random bytes from the system: OpenSSL on POSIX (random_posix.cpp), CNG's
// preferred generator on Windows (random_windows.cpp).
#pragma once

#include <cstddef>

#include "errors/error.h"

namespace uuid {

errors::Error RandomBytes(void* buf, std::size_t n);

}  // namespace uuid
