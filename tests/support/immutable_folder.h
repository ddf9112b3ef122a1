// A folder marked immutable for the guard's life (the flag "chattr +i" sets): nothing in it can be
// made, renamed or removed, by root too, so a test sees the system's own refusal. Linux only.
#pragma once

#ifdef __linux__
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace testsupport {

class ImmutableFolder {
 public:
  explicit ImmutableFolder(std::string path) : path_(std::move(path)) { set_ = flag(true); }
  ~ImmutableFolder() { Lift(); }
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;

  // False where the file system or the account cannot set the flag (the test then skips).
  bool Set() const { return set_; }
  void Lift() {
    if (set_) set_ = !flag(false);
  }

 private:
  bool flag(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }

  std::string path_;
  bool set_ = false;
};

}  // namespace testsupport
#endif
