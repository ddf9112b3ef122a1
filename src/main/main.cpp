#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/entry.h"
#include "platform/args.h"
#include "runtime/logger/logger.h"
#include "runtime/util/process.h"

int main(int argc, char** argv) {
  // Paths on the command line may hold any characters: read as UTF-8 whatever the system's code
  // page.
  std::vector<std::string> args = platform::CommandLineArgs(argc, argv);
  util::SetProcessArgs(args);
  const int code = gatewaymain::Main(args);
  // Detached tasks may still be running: end the process without tearing down shared state under
  // them, once the log records queued so far are out.
  logger::SyncAll();
  std::fflush(nullptr);
  std::_Exit(code);
}
