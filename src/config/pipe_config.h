// Settings of the agent's control pipe, derived from the current configuration.
#pragma once

#include <functional>

#include "namedpipes/namedpipes.h"

namespace config {

// Byte mode, both buffer sizes 0; with `enableSecDescOnNamedPipe` the pipe is restricted to the
// local system account ("D:P(A;OICI;GA;;;SY)"), otherwise it gets the transport's default security.
namedpipes::PipeConfig DefaultPipeConfig();

// Replaceable, so that tests and other hosts can choose other settings.
inline std::function<namedpipes::PipeConfig()> GetPipeConfig = DefaultPipeConfig;

}  // namespace config
