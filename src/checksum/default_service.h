// The download service's default checksum service, chosen from the configured type name.
#pragma once

#include <memory>
#include <string_view>

#include "checksum/checksum.h"

namespace checksum {

// MD5, SHA1 or SHA256 (name trimmed, any letter case) give their services; anything else, NONE
// and the empty text included, gives the MD5 service.
std::shared_ptr<const Service> GetService(std::string_view typeName);

}  // namespace checksum
