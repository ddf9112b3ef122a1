// Rejects checksum type names the gateway does not know before anything is fetched.
#pragma once

#include <string_view>

#include "checksum/checksum.h"
#include "errors/error.h"

namespace utils {

// "MD5", "SHA1" or "SHA256" in any letter case (white space not removed) give that type; the empty
// text and "NONE" in any case give NONE; anything else fails with "unsupported checksum type: %s".
errors::Result<checksum::Type> ValidateChecksumAlgo(std::string_view text);

}  // namespace utils
