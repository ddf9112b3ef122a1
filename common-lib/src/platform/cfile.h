// C stdio files opened by UTF-8 path. The narrow fopen reads the ANSI code page on Windows and
// refuses a path beyond MAX_PATH there; these open every name as written, at any length.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace platform {

// As std::fopen; null with errno set on failure. On Windows an append-mode file ("a", "ab", "a+")
// appends in one system step per write, also beside another handle appending to the same file.
std::FILE* OpenCFile(const std::string& path, const char* mode);

// The whole content of a file.
errors::Result<std::string> ReadFileText(const std::string& path);

// Replaces the file's content with `text` (creating the file); a failed write is an error.
errors::Error WriteFileText(const std::string& path, std::string_view text);

}  // namespace platform
