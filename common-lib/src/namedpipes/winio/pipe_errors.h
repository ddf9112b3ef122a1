// Error values of the primary transport that both its builds make.
#pragma once

#include <string>

#include "errors/error.h"
#include "namedpipes/winio/winio.h"

namespace winio {

// A transport error that says whether it is a time-out (a time-out is also temporary).
errors::Error MakeNetError(std::string text, bool timeout = false);

// "convert <descriptor>: <system message>": a security descriptor the system cannot read.
errors::Error MakeSddlConversionError(std::string sddl, std::string systemMessage);

}  // namespace winio
