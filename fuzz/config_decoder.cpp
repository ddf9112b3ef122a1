// Feeds arbitrary bytes to the configuration decoder, then derives the integer settings and prints
// the record as the stale cleanup does, as a reload would.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cleanup/cleanup.h"
#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto cfg = config::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cfg) return 0;
  config::ParseStrAttributesToInt64(*cfg);
  (void)cleanup::ConfigLine(*cfg);
  (void)cleanup::Period(*cfg);
  return 0;
}
