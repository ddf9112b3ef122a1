// Rejects checksum type names the gateway does not know before anything is fetched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "checksum/checksum.h"
#include "errors/error.h"

namespace utils {

// "MD5", "SHA1" or "SHA256" in any letter case (white space not removed) give that type; the empty
// text and "NONE" in any case give NONE; anything else fails with "unsupported checksum type: %s".
errors::Result<checksum::Type> ValidateChecksumAlgo(std::string_view text);

// The one spelling of a checksum value of type `type`: its hexadecimal digits in lower case,
// exactly as many as the digest has (32 for MD5, 40 for SHA1, 64 for SHA256). Nothing for any other
// text, so a value that names folders, records and fetches can never be a path, a second spelling
// of the same content or an alias the file system folds onto another folder. NONE has no value of
// its own.
std::optional<std::string> CanonicalChecksumValue(const checksum::Type& type,
                                                  std::string_view value);

}  // namespace utils
