#include <windows.h>

#include <cstdlib>

#include "platform/environment.h"
#include "platform/path.h"

namespace platform {

errors::Error UnsetEnv(const std::string& name) {
  // The C runtime keeps its own copy of the environment (what getenv reads); an empty value
  // through _wputenv_s removes the variable from that copy and from the process's block.
  if (_wputenv_s(Widen(name).c_str(), L"") != 0) {
    return errors::Error::New("unset " + name + ": system error " + std::to_string(GetLastError()));
  }
  return {};
}

}  // namespace platform
