#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/durable.h"
#include "platform/os_error.h"

namespace platform {
namespace {

errors::Error syncPath(const char* op, const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  errors::Error err;
  if (::fsync(fd) != 0) err = PathError(op, path, errno);
  ::close(fd);
  return err;
}

}  // namespace

// A descriptor opened for reading is enough: fsync writes the file's dirty pages whoever wrote
// them.
errors::Error FlushFile(const std::string& path) {
  return syncPath("fsync", path, O_RDONLY | O_NOFOLLOW);
}

errors::Error FlushFolder(const std::string& dir) {
  return syncPath("fsync", dir, O_RDONLY | O_DIRECTORY);
}

}  // namespace platform
