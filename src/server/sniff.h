// Content-type detection from a file's first bytes (the WHATWG MIME sniffing rules).
#pragma once

#include <string>
#include <string_view>

namespace server {

// At most the first 512 bytes of `data` are considered; unknown content gives
// "application/octet-stream".
std::string DetectContentType(std::string_view data);

}  // namespace server
