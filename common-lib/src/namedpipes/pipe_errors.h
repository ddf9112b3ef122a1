// Error values that both builds of the primary transport (pipe_posix.cpp, pipe_windows.cpp) make.
#pragma once

#include <string>

#include "errors/error.h"
#include "namedpipes/pipe_transport.h"

namespace namedpipes {

// A transport error that says whether it is a time-out (a time-out is also temporary).
errors::Error MakeNetError(std::string text, bool timeout = false);

// "convert <descriptor>: <system message>": a security descriptor the system cannot read.
errors::Error MakeSddlConversionError(std::string sddl, std::string systemMessage);

}  // namespace namedpipes
