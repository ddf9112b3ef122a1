// C stdio files opened by path. The narrow fopen reads the ANSI code page on Windows; paths travel
// as std::filesystem::path (see platform/path.h for UTF-8 text) so every name opens as written.
#pragma once

#include <cstdio>
#include <filesystem>

namespace platform {

// As std::fopen; null with errno set on failure. On Windows an append-mode file ("a", "ab", "a+")
// appends in one system step per write, also beside another handle appending to the same file.
std::FILE* OpenCFile(const std::filesystem::path& path, const char* mode);

}  // namespace platform
