#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif
#include <signal.h>
#include <sys/socket.h>
#ifdef __linux__
#include <linux/tcp.h>  // the kernel's tcp_info, with the acknowledged byte count
#include <netinet/in.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/file.h"
#include "platform/os_error.h"

namespace platform {
namespace {

class PosixFile final : public ReadOnlyFile {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }

  errors::Result<std::size_t> ReadAt(void* buf, std::size_t n, std::uint64_t offset) override {
    for (;;) {
      const ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return errors::Fail(OSError(errno));
    }
  }
  errors::Result<std::uint64_t> Size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return errors::Fail(OSError(errno));
    return static_cast<std::uint64_t>(st.st_size);
  }
  errors::Result<std::chrono::system_clock::time_point> ModifiedTime() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return errors::Fail(OSError(errno));
    const auto since =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
  }
  std::intptr_t NativeHandle() const override { return fd_; }

 private:
  int fd_;
};

}  // namespace

errors::Result<std::unique_ptr<ReadOnlyFile>> OpenReadOnly(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(PathError("open", path, errno));
  struct stat st {};
  // Checks the open descriptor rather than the path, so the answer holds for the file that will be
  // read even if the name is replaced meanwhile. A directory opens with O_RDONLY without error and
  // is turned away here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return errors::Fail("open " + path + ": not a regular file");
  }
  return std::unique_ptr<ReadOnlyFile>(new PosixFile(fd));
}

errors::Result<std::unique_ptr<ReadOnlyFile>> OpenReadOnlyBelow(const std::string& root,
                                                                const std::string& path) {
  const std::vector<std::string> names = NamesBelow(root, path);
  if (names.empty()) return errors::Fail("open " + path + ": not below " + root);
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errors::Fail(PathError("open", root, errno));
  // Each name is opened from the folder above it, never through a link: ELOOP (a link as the last
  // name) and ENOTDIR (a link to a folder opened with O_DIRECTORY | O_NOFOLLOW) are told apart
  // from other failures by a look at the name itself.
  const auto refused = [&](int at, const std::string& name, int err) -> errors::Error {
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) &&
        ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return errors::Error::Wrap("open " + path + ": " + name + " is a link", ErrLinkRefused());
    }
    return PathError("open", path, err);
  };
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const int next =
        ::openat(dir, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      errors::Error err = refused(dir, names[i], errno);
      ::close(dir);
      return errors::Fail(std::move(err));
    }
    ::close(dir);
    dir = next;
  }
  // O_NONBLOCK: a FIFO planted under the name must not hold the caller until a writer comes.
  const int fd =
      ::openat(dir, names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    errors::Error err = refused(dir, names.back(), errno);
    ::close(dir);
    return errors::Fail(std::move(err));
  }
  ::close(dir);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return errors::Fail("open " + path + ": not a regular file");
  }
  return std::unique_ptr<ReadOnlyFile>(new PosixFile(fd));
}

errors::Error RenameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return PathError("rename", from + " " + to, errno);
  return {};
}

errors::Result<SendFileResult> SendFile(SocketHandle socket, ReadOnlyFile& file,
                                        std::uint64_t offset, std::size_t count) {
  // sendfile has no per-call way to suppress SIGPIPE: a client that went away must end the
  // transfer with an error, not the process.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
  const int sock = static_cast<int>(socket);
#ifdef __linux__
  for (;;) {
    off_t off = static_cast<off_t>(offset);
    const ssize_t r = ::sendfile(sock, static_cast<int>(file.NativeHandle()), &off, count);
    if (r >= 0) return SendFileResult{static_cast<std::size_t>(r), false};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return SendFileResult{0, true};
    return errors::Fail(std::string(std::strerror(errno)));
  }
#else
  // No in-kernel copy: read a piece and send what the socket takes.
  std::vector<char> buf(count < 256 * 1024 ? count : 256 * 1024);
  auto n = file.ReadAt(buf.data(), buf.size(), offset);
  if (!n) return errors::Fail(n.error());
  if (*n == 0) return SendFileResult{0, false};
  for (;;) {
    const ssize_t r = ::send(sock, buf.data(), *n, MSG_NOSIGNAL);
    if (r >= 0) return SendFileResult{static_cast<std::size_t>(r), false};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return SendFileResult{0, true};
    return errors::Fail(std::string(std::strerror(errno)));
  }
#endif
}

std::optional<std::uint64_t> AcknowledgedBytes(SocketHandle socket) {
#ifdef __linux__
  struct tcp_info info {};
  socklen_t len = sizeof info;
  // An older kernel fills in a shorter tcp_info and reports its length in len. Without the length
  // check, the zeroed field would pass for a connection with nothing acknowledged.
  if (::getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
      len >= offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return static_cast<std::uint64_t>(info.tcpi_bytes_acked);
  }
#endif
  return std::nullopt;
}

}  // namespace platform
