// Helpers for the last step of background tasks: a caught fault is logged with its text and the
// stack trace, and the task ends without ending the process.
#pragma once

#include <exception>
#include <string>

namespace util {

// The text of a caught fault ("unknown fault" when it carries none).
std::string FaultText(std::exception_ptr fault);
// The current call stack, one frame per line.
std::string StackTrace();

}  // namespace util
