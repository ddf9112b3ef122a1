/*
 * Rethrows a stored exception to read its text; Boost supplies the stack.
 */
#include "runtime/util/fault.h"

#include <boost/stacktrace.hpp>
#include <sstream>

namespace util {

std::string FaultText(std::exception_ptr fault) {
  try {
    // A null pointer must not be rethrown; it falls through to the fallback text.
    if (fault) std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown fault";
}

std::string StackTrace() {
  std::ostringstream os;
  os << boost::stacktrace::stacktrace();
  return os.str();
}

}  // namespace util
