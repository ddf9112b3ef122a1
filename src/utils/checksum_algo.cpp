#include "utils/checksum_algo.h"

#include "runtime/util/ascii.h"
#include "textfmt/textfmt.h"

namespace utils {

errors::Result<checksum::Type> ValidateChecksumAlgo(std::string_view text) {
  for (const checksum::Type* t : {&checksum::MD5(), &checksum::SHA1(), &checksum::SHA256()}) {
    if (util::EqualFold(text, t->Name)) return *t;
  }
  if (text.empty() || util::EqualFold(text, checksum::NONE().Name)) return checksum::NONE();
  return errors::Fail(textfmt::Errorf("unsupported checksum type: %s", text));
}

std::optional<std::string> CanonicalChecksumValue(const checksum::Type& type,
                                                  std::string_view value) {
  std::size_t digits = 0;
  if (type == checksum::MD5()) {
    digits = 32;
  } else if (type == checksum::SHA1()) {
    digits = 40;
  } else if (type == checksum::SHA256()) {
    digits = 64;
  } else {
    return std::nullopt;
  }
  if (value.size() != digits) return std::nullopt;
  std::string out(value);
  for (char& c : out) {
    if (!util::IsHexDigit(c)) return std::nullopt;
    c = util::AsciiLower(c);
  }
  return out;
}

}  // namespace utils
