// The resources Windows reads from an executable file: its version resource (what Explorer's
// Details and installers read) and its application manifest. Other systems have neither.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "errors/error.h"

namespace platform {

struct VersionResource {
  std::array<std::uint16_t, 4> FileVersion{};  // major, minor, patch, build
  std::array<std::uint16_t, 4> ProductVersion{};
  std::uint32_t FileType = 0;                  // VFT_APP is 1
  std::uint16_t Language = 0, CodePage = 0;    // the first translation
  std::map<std::string, std::string> Strings;  // that translation's string table, as UTF-8
};

// The version resource of the file at `path`; fails when it has none (always, outside Windows).
errors::Result<VersionResource> ReadVersionResource(const std::string& path);

// The application manifest the file at `path` carries (its XML text); fails when it has none
// (always, outside Windows).
errors::Result<std::string> ReadManifestResource(const std::string& path);

}  // namespace platform
