// Operating-system failures as error values of the same kinds on every platform: a missing file
// reads "file does not exist" and is of the kind ErrNotExist whether the system said ENOENT or
// ERROR_FILE_NOT_FOUND, so callers test the kind (errors::Is) and logs read the same everywhere.
// Codes of no kind below keep the system's own message.
#pragma once

#include <string_view>
#include <system_error>

#include "errors/error.h"

namespace platform {

const errors::Error& ErrNotExist();    // "file does not exist"
const errors::Error& ErrPermission();  // "permission denied"
const errors::Error& ErrExist();       // "file already exists"
const errors::Error& ErrNoSpace();     // "no space left on device"
const errors::Error& ErrIO();          // "input/output error": the device failed the operation
const errors::Error& ErrReadOnly();    // "read-only file system"

// The calling thread's last system error code: errno, or GetLastError() on Windows.
long LastOSErrorCode();

// The C library's last error (errno) as a code of the portable category: the C library's file
// functions set it on every platform, where the system's own last error may say something else.
std::error_code LastCError();

// A system error code (errno, or a Windows error code): the kind's own error when the code is of
// a kind above, else the system's message.
errors::Error OSError(long code);
// The same for an error code of the standard library (std::filesystem, std::error_code).
errors::Error OSError(const std::error_code& ec);

// The caller's wording `prefix` followed by OSError's text, of OSError's kind.
errors::Error OSFailure(std::string prefix, long code);
errors::Error OSFailure(std::string prefix, const std::error_code& ec);
// "<op> <path>: " and OSError's text, of OSError's kind.
errors::Error PathError(std::string_view op, std::string_view path, long code);
errors::Error PathError(std::string_view op, std::string_view path, const std::error_code& ec);

}  // namespace platform
