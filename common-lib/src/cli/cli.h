// A small command-line parser: global help and version options, named commands, and a default
// action that receives the whole argument list.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "runtime/io/io.h"

namespace cli {

struct Command {
  std::string Name;
  std::vector<std::string> Aliases;
  std::string Usage;
  std::string Category;
  // Receives the arguments after the command name.
  std::function<errors::Error(const std::vector<std::string>& args)> Action;
};

struct App {
  std::string Name;
  std::string Usage;
  std::string Version;
  std::string Copyright;
  std::string Compiled;
  std::vector<Command> Commands;
  // Runs when no option or command took over; receives the full argument list (program first).
  std::function<errors::Error(const std::vector<std::string>& args)> Action;
  // Where help, version and usage errors are printed.
  io::Writer* Out = nullptr;

  // Options are read only before the first argument that does not begin with a hyphen, and a
  // command is recognised only as that argument.
  errors::Error Run(const std::vector<std::string>& args);

  std::string HelpText() const;
  std::string CommandHelpText(const Command& c) const;
};

}  // namespace cli
