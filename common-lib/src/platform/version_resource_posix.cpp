/*
 * Reports both lookups as failures without looking at the path, so that callers get an ordinary
 * error where executables hold no such resources.
 */
#include "platform/version_resource.h"

namespace platform {

errors::Result<VersionResource> ReadVersionResource(const std::string&) {
  return errors::Fail(errors::Error::New("executables carry no version resource on this system"));
}

errors::Result<std::string> ReadManifestResource(const std::string&) {
  return errors::Fail(
      errors::Error::New("executables carry no application manifest on this system"));
}

}  // namespace platform
