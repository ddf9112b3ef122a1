// Percent-encoding of URL texts (%XX, upper-case hexadecimal digits) and its decoding: one codec
// for the paths the server answers with, the request targets it reads and the names it sends.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace util {

// Appends `c` as %XX.
void AppendPercentEscaped(std::string& out, unsigned char c);

// `s` with every byte `keep` refuses written as %XX; runs of kept bytes are copied whole.
std::string PercentEncode(std::string_view s, bool (*keep)(unsigned char c));

// What a URL path holds as it is: ASCII letters and digits and "-_.~$&+,/:;=@".
bool KeptInPath(unsigned char c);

// Decodes every %XX (digits in either case); fails with `invalid URL escape "%zz"` (the three
// bytes, quoted) on a malformed or cut one.
errors::Result<std::string> PercentDecode(std::string_view s);

}  // namespace util
