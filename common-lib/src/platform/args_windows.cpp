#include <windows.h>
#include <shellapi.h>

#include "platform/args.h"
#include "platform/path.h"

namespace platform {

std::vector<std::string> CommandLineArgs(int argc, const char* const* argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr)
    return std::vector<std::string>(argv, argv + argc);  // the narrow form is better than none
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(Narrow(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace platform
