#include "utils/checksum_algo.h"

#include <cctype>

#include "textfmt/textfmt.h"

namespace utils {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

errors::Result<checksum::Type> ValidateChecksumAlgo(std::string_view text) {
  for (const checksum::Type* t : {&checksum::MD5(), &checksum::SHA1(), &checksum::SHA256()}) {
    if (EqualFold(text, t->Name)) return *t;
  }
  if (text.empty() || EqualFold(text, checksum::NONE().Name)) return checksum::NONE();
  return errors::Fail(textfmt::Errorf("unsupported checksum type: %s", text));
}

}  // namespace utils
