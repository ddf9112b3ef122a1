// Process identity: program name and directory from argument 0, and the machine's host name.
#pragma once

#include <string>
#include <vector>

namespace util {

// Records the process arguments; called first thing in main. Before that, argument 0 is taken
// from the platform.
void SetProcessArgs(int argc, const char* const* argv);
void SetProcessArgs(std::vector<std::string> args);
const std::vector<std::string>& ProcessArgs();

// Base name of argument 0 (extension included), computed once.
const std::string& ProcessName();
// Directory part of argument 0, "." when it has none; computed once.
const std::string& ExecutableDir();
// The host name, read on first success and kept; `fallback` while it cannot be read.
std::string HostName(const std::string& fallback);

}  // namespace util
