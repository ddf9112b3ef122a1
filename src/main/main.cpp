#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/entry.h"
#include "runtime/util/process.h"

int main(int argc, char** argv) {
  util::SetProcessArgs(argc, argv);
  const int code = gatewaymain::Main(std::vector<std::string>(argv, argv + argc));
  // Detached tasks may still be running: end the process without tearing down shared state under them.
  std::fflush(nullptr);
  std::_Exit(code);
}
