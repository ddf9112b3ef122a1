// Files only the gateway's own account may read: the database (which holds the credentials of
// fetches in progress) and the log files (URLs, endpoints, error reports).
#pragma once

#include <string>

#include "errors/error.h"

namespace platform {

// Makes `path` readable and writable by the process's account alone, creating it empty when it is
// missing: mode 0600 on POSIX (set as it is made, so it is never readable by others for a moment);
// on Windows a protected access list (nothing inherited from the folder) allowing full access to
// SYSTEM, the Administrators and the process's account and no one else. A file already there is
// tightened the same way. A link is refused, never followed.
errors::Error MakePrivateFile(const std::string& path);

// Whether `path` is readable by the process's account alone in the sense above: owned by it with
// no rights for the group or others (POSIX); an access list that allows no one but SYSTEM, the
// Administrators and the account and inherits nothing (Windows).
errors::Result<bool> IsPrivateFile(const std::string& path);

}  // namespace platform
