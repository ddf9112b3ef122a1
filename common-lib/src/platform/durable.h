// Bytes and names made to last a power cut: a file's record may only promise what is on the disk.
#pragma once

#include <string>

#include "errors/error.h"

namespace platform {

// Writes what the system still holds of the file's bytes (and its size) through to the disk before
// it returns (fsync; FlushFileBuffers on Windows).
errors::Error FlushFile(const std::string& path);

// Writes the folder's entries through to the disk, so a name just given in it (a rename, a link)
// outlasts a power cut (fsync of the folder on POSIX). On Windows the file system keeps a name
// change in its journal as it makes it, and a folder cannot be flushed like a file: nothing to do.
errors::Error FlushFolder(const std::string& dir);

}  // namespace platform
