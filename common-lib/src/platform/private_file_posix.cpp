#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/private_file.h"

namespace platform {

errors::Error MakePrivateFile(const std::string& path) {
  // O_NOFOLLOW: a link planted under the name would hand its target's mode to this call.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st {};
  errors::Error err;
  if (::fstat(fd, &st) != 0) {
    err = PathError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = errors::Error::New("open " + path + ": not a regular file");
  } else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    err = PathError("chmod", path, errno);
  }
  ::close(fd);
  return err;
}

errors::Result<bool> IsPrivateFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errors::Fail(PathError("lstat", path, errno));
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace platform
