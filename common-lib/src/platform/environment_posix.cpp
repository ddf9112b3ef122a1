/*
 * Removes a variable through unsetenv and turns the errno of a failure into an error naming that
 * variable.
 */
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/environment.h"

namespace platform {

errors::Error UnsetEnv(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) {
    return errors::Error::New("unset " + name + ": " + std::generic_category().message(errno));
  }
  return {};
}

}  // namespace platform
