/*
 * Parses the name once, then tests SHA1 and SHA256; MD5 is the fall-through.
 */
#include "checksum/default_service.h"

namespace checksum {

std::shared_ptr<const Service> GetService(std::string_view typeName) {
  const Type t = GetType(typeName);
  if (t == SHA1()) return NewSHA1Service();
  if (t == SHA256()) return NewSHA256Service();
  return NewMD5Service();
}

}  // namespace checksum
