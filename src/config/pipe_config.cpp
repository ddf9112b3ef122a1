#include "config/pipe_config.h"

#include "config/config.h"

namespace config {

namedpipes::PipeConfig DefaultPipeConfig() {
  namedpipes::PipeConfig pc;
  if (auto cfg = Get(); cfg && cfg->EnableSecDescOnNamedPipe)
    pc.SecurityDescriptor = "D:P(A;OICI;GA;;;SY)";
  return pc;
}

}  // namespace config
