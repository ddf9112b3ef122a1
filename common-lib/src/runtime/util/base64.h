// Base64 in the standard alphabet with padding (RFC 4648), as HTTP's Basic credentials use it.
#pragma once

#include <string>
#include <string_view>

namespace util {

std::string EncodeBase64(std::string_view data);

}  // namespace util
