#include "platform/args.h"

namespace platform {

// The system hands arguments over as bytes: UTF-8 stays UTF-8.
std::vector<std::string> CommandLineArgs(int argc, const char* const* argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace platform
