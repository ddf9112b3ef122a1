// The single command-line string a Windows process is started with, built from an argument list so
// that the child's runtime splits it back into exactly those arguments. Portable, so that the
// quoting rules are tested everywhere.
#pragma once

#include <string>
#include <vector>

#include "errors/error.h"

namespace platform {

// The first argument is the program name, which Windows reads without backslash escapes: it is
// quoted when it holds a blank and may not hold a double quote. Every other argument is left bare
// when it has no blank or quote, else quoted with its backslashes doubled where they precede a
// quote or the closing quote.
errors::Result<std::string> WindowsCommandLine(const std::vector<std::string>& args);

}  // namespace platform
