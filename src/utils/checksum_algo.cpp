/*
 * Turns a checksum name into its type by comparing it with the Name each type carries, so changing
 * a Name changes what is accepted here.
 */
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

}  // namespace utils
