// The gateway's process entry: the command line, then the entry routine that loads the
// configuration, attaches the logger to the agent's logging pipe and runs the agent request loop.
#pragma once

#include <string>
#include <vector>

#include "errors/error.h"

namespace gatewaymain {

// The entry routine; returns an error for the failures that end the process with code 0 after the
// "AppInitFailed" record. A configuration that cannot be loaded ends the process with code 1.
errors::Error Execute(const std::vector<std::string>& args);

// Runs the command line over `args` and returns the process exit code.
int Main(const std::vector<std::string>& args);

}  // namespace gatewaymain
