#include <cerrno>
#include <system_error>

#include "platform/cfile.h"
#include "platform/os_error.h"

namespace platform {

errors::Result<std::string> ReadFileText(const std::string& path) {
  std::FILE* f = OpenCFile(path, "rb");
  if (f == nullptr) return errors::Fail(PathError("open", path, LastCError()));
  std::string text;
  char buf[64 * 1024];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed)
    return errors::Fail(PathError("read", path, std::make_error_code(std::errc::io_error)));
  return text;
}

errors::Error WriteFileText(const std::string& path, std::string_view text) {
  std::FILE* f = OpenCFile(path, "wb");
  if (f == nullptr) return PathError("open", path, LastCError());
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !written)
    return PathError("write", path, std::make_error_code(std::errc::io_error));
  return {};
}

}  // namespace platform
