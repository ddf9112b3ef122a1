// The process's command-line arguments as UTF-8 text. On Windows the narrow argv of main is in the
// ANSI code page and loses characters outside it; the wide command line is read instead.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The arguments, program name first; `argc`/`argv` are main's and serve where they are exact.
std::vector<std::string> CommandLineArgs(int argc, const char* const* argv);

}  // namespace platform
