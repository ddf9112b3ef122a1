// The pipe contract over Unix-domain stream sockets. Every blocking wait is a poll() on the socket
// and on a wake-up descriptor, so Close and new deadlines reach operations that are waiting.
#include "namedpipes/pipe_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "namedpipes/pipe_errors.h"
#include "platform/os_error.h"
#include "runtime/util/ascii.h"

namespace namedpipes {
namespace {

using Clock = std::chrono::steady_clock;

// ---- errors ----

std::string SystemMessage(int err) { return std::system_category().message(err); }

errors::Error SystemError(int err) { return errors::Error::New(SystemMessage(err)); }

errors::Error OpenError(const std::string& path, int err) {
  return errors::Error::New("open " + path + ": " + SystemMessage(err));
}

// A dial's failure; a pipe that nobody serves is of the kind ErrPipeNotFound.
errors::Error DialError(const std::string& path, int err) {
  if (err == ENOENT || err == ECONNREFUSED) {
    return errors::Error::Wrap("open " + path + ": " + SystemMessage(err), ErrPipeNotFound());
  }
  return OpenError(path, err);
}

// ---- file descriptors ----

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

UniqueFd NewEventFd() { return UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)); }

void Signal(int efd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(efd, &one, sizeof one);
}

void Drain(int efd) {
  std::uint64_t v;
  [[maybe_unused]] const auto n = ::read(efd, &v, sizeof v);
}

bool SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Milliseconds for poll() until `deadline`, rounded up so a wake-up is never early; -1: no
// deadline.
int PollTimeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

std::optional<Clock::time_point> ToSteady(Deadline t) {
  if (t == Deadline{}) return std::nullopt;
  const auto left = t - std::chrono::system_clock::now();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(left);
}

// ---- names ----

constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";

bool IsPipeName(std::string_view path) {
  return path.size() >= kPipePrefix.size() &&
         util::EqualFold(path.substr(0, kPipePrefix.size()), kPipePrefix);
}

// Creates `dir` and its missing parents, each for its owner only.
int MakeDirectories(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  if (const auto slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (const int err = MakeDirectories(dir.substr(0, slash)); err != 0) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

// The pipe folder holds the sockets the logs and error reports go through: it must be this
// account's alone. A folder another account made first (or could have replaced) would let it
// listen in its place, so a link, another owner, or rights for the group or others are refused
// rather than mended.
errors::Error CheckPipeFolder(const std::string& path, const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return OpenError(path, errno);
  if (!S_ISDIR(st.st_mode)) return OpenError(path, ENOTDIR);
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return errors::Error::Wrap("open " + path + ": pipe folder " + dir +
                                   " is not this account's alone (owner " +
                                   std::to_string(st.st_uid) + ", mode " + mode + ")",
                               platform::ErrPermission());
  }
  return {};
}

errors::Result<sockaddr_un> SocketAddress(const std::string& file) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (file.size() >= sizeof addr.sun_path) return errors::Fail(SystemError(ENAMETOOLONG));
  std::memcpy(addr.sun_path, file.c_str(), file.size() + 1);
  return addr;
}

// ---- who may connect ----

// The peers a listener admits, from the allow entries of the descriptor's access list: the local
// system account and the administrators are root, the owner is this process's user, everyone is
// anyone. The socket file's mode (owner only) applies on top.
struct PeerPolicy {
  bool anyone = true;
  std::set<uid_t> uids;

  bool Admits(uid_t uid) const { return anyone || uids.count(uid) > 0; }
};

enum class Who { Root, Owner, Anyone, Other };

Who SidToWho(std::string_view sid) {
  if (sid == "SY" || sid == "BA" || sid == "S-1-5-18" || sid == "S-1-5-32-544") return Who::Root;
  if (sid == "OW" || sid == "CO" || sid == "S-1-3-4" || sid == "S-1-3-0") return Who::Owner;
  if (sid == "WD" || sid == "AU" || sid == "S-1-1-0" || sid == "S-1-5-11") return Who::Anyone;
  return Who::Other;
}

// Takes one account off the front of `s`: a two-letter alias or an "S-1-..." identifier.
std::optional<std::string_view> TakeSid(std::string_view& s) {
  std::size_t n = 0;
  if (s.starts_with("S-1-")) {
    n = 4;
    while (n < s.size() && (std::isdigit(static_cast<unsigned char>(s[n])) || s[n] == '-')) ++n;
    if (n == 4) return std::nullopt;
  } else if (s.size() >= 2 && std::isupper(static_cast<unsigned char>(s[0])) &&
             std::isupper(static_cast<unsigned char>(s[1]))) {
    n = 2;
  } else {
    return std::nullopt;
  }
  const auto sid = s.substr(0, n);
  s.remove_prefix(n);
  return sid;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto p = s.find(sep, start);
    out.push_back(
        s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

// Reads the parts of SDDL that decide who may connect: "O:" and "G:" accounts, "D:" and "S:" access
// lists made of flags ("P", "AI", "AR" or "NO_ACCESS_CONTROL") and entries
// "(type;flags;rights;object;inherited object;account)". Anything else is invalid.
errors::Result<PeerPolicy> ParseSecurityDescriptor(const std::string& sddl) {
  auto invalid = [&] { return errors::Fail(MakeSddlConversionError(sddl, SystemMessage(EINVAL))); };
  bool restricted = false;  // an access list is present
  bool anyone = false, denyAnyone = false;
  std::set<uid_t> allowed, denied;
  std::string_view s = sddl;
  while (!s.empty()) {
    if (s.size() < 2 || s[1] != ':') return invalid();
    const char section = s[0];
    s.remove_prefix(2);
    if (section == 'O' || section == 'G') {
      if (!TakeSid(s)) return invalid();
      continue;
    }
    if (section != 'D' && section != 'S') return invalid();
    bool noAccessControl = false;
    while (!s.empty() && s.front() != '(' && !(s.size() >= 2 && s[1] == ':')) {
      if (s.starts_with("NO_ACCESS_CONTROL")) {
        noAccessControl = true;
        s.remove_prefix(17);
      } else if (s.starts_with("AI") || s.starts_with("AR")) {
        s.remove_prefix(2);
      } else if (s.front() == 'P') {
        s.remove_prefix(1);
      } else {
        return invalid();
      }
    }
    if (section == 'D' && !noAccessControl) restricted = true;
    while (!s.empty() && s.front() == '(') {
      const auto close = s.find(')');
      if (close == std::string_view::npos) return invalid();
      const auto fields = Split(s.substr(1, close - 1), ';');
      s.remove_prefix(close + 1);
      if (fields.size() != 6 && fields.size() != 7) return invalid();
      std::string_view account = fields[5];
      if (fields[0].empty() || fields[2].empty() || !TakeSid(account) || !account.empty())
        return invalid();
      const std::string_view type = fields[0];
      if (type != "A" && type != "D" && type != "OA" && type != "OD" && type != "AU" &&
          type != "AL" && type != "ML") {
        return invalid();
      }
      if (section != 'D' || (type != "A" && type != "D")) continue;
      const Who who = SidToWho(fields[5]);
      auto& uids = type == "A" ? allowed : denied;
      if (who == Who::Root) uids.insert(0);
      if (who == Who::Owner) uids.insert(::geteuid());
      if (who == Who::Anyone) (type == "A" ? anyone : denyAnyone) = true;
    }
  }
  if (!restricted) return PeerPolicy{};  // no access list: nothing beyond the file mode
  if (denyAnyone) return PeerPolicy{false, {}};
  // A deny entry wins over any allow; "anyone" then narrows to the owner.
  if (anyone && denied.empty()) return PeerPolicy{};
  if (anyone) allowed.insert(::geteuid());
  for (uid_t u : denied) allowed.erase(u);
  return PeerPolicy{false, std::move(allowed)};
}

// ---- connections ----

class SocketConn final : public Conn {
 public:
  SocketConn(UniqueFd fd, std::string path)
      : Conn(std::move(path)),
        fd_(std::move(fd)),
        readWake_(NewEventFd()),
        writeWake_(NewEventFd()) {}
  ~SocketConn() override { Close(); }

  errors::Result<std::size_t> Read(std::span<char> buf) override {
    if (!Begin()) return errors::Fail(ErrFileClosed());
    struct EndGuard {
      SocketConn* c;
      ~EndGuard() { c->End(); }
    } guard{this};
    std::lock_guard lock(readMu_);
    for (;;) {
      if (closing_.load()) return errors::Fail(ErrFileClosed());
      if (Passed(readDeadline())) return errors::Fail(ErrTimeout());
      ssize_t n;
      if (buf.empty()) {
        // Look without taking: data waiting gives 0 bytes, a peer that has gone gives end of
        // stream.
        char probe;
        n = ::recv(fd_.get(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return std::size_t{0};
      } else {
        n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) return static_cast<std::size_t>(n);
      }
      if (n == 0) return errors::Fail(errors::EndOfStream());
      if (errno == EINTR) continue;
      if (errno == ECONNRESET || errno == EPIPE) return errors::Fail(errors::EndOfStream());
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errors::Fail(SystemError(errno));
      if (auto err = Wait(POLLIN, readWake_.get(), [this] { return readDeadline(); }))
        return errors::Fail(err);
    }
  }

  errors::Result<std::size_t> Write(std::span<const char> data) override {
    if (!Begin()) return errors::Fail(ErrFileClosed());
    struct EndGuard {
      SocketConn* c;
      ~EndGuard() { c->End(); }
    } guard{this};
    // One writer at a time, so the bytes of concurrent writes never mix.
    std::lock_guard lock(writeMu_);
    std::size_t done = 0;
    for (;;) {
      if (closing_.load()) return errors::Fail(ErrFileClosed());
      if (Passed(writeDeadline())) return errors::Fail(ErrTimeout());
      if (done == data.size()) return done;
      const ssize_t n =
          ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errors::Fail(SystemError(errno));
      if (auto err = Wait(POLLOUT, writeWake_.get(), [this] { return writeDeadline(); }))
        return errors::Fail(err);
    }
  }

  errors::Error Close() override {
    std::unique_lock lock(stateMu_);
    if (closing_.load()) return {};
    closing_.store(true);
    // Release operations that wait, then let the ones in flight finish before the handle goes.
    Signal(readWake_.get());
    Signal(writeWake_.get());
    idle_.wait(lock, [this] { return inflight_ == 0; });
    fd_.Reset();
    readWake_.Reset();
    writeWake_.Reset();
    return {};
  }

  void SetReadDeadline(Deadline t) override { SetDirectionDeadline(readDeadline_, t, readWake_); }
  void SetWriteDeadline(Deadline t) override {
    SetDirectionDeadline(writeDeadline_, t, writeWake_);
  }

 private:
  bool Begin() {
    std::lock_guard lock(stateMu_);
    if (closing_.load()) return false;
    ++inflight_;
    return true;
  }
  void End() {
    std::lock_guard lock(stateMu_);
    if (--inflight_ == 0) idle_.notify_all();
  }

  static bool Passed(const std::optional<Clock::time_point>& d) { return d && Clock::now() >= *d; }

  std::optional<Clock::time_point> readDeadline() const {
    std::lock_guard lock(deadlineMu_);
    return readDeadline_;
  }
  std::optional<Clock::time_point> writeDeadline() const {
    std::lock_guard lock(deadlineMu_);
    return writeDeadline_;
  }

  void SetDirectionDeadline(std::optional<Clock::time_point>& slot, Deadline t,
                            const UniqueFd& wake) {
    {
      std::lock_guard lock(deadlineMu_);
      slot = ToSteady(t);
    }
    // An operation waiting in that direction takes up the new deadline at once.
    std::lock_guard lock(stateMu_);
    if (!closing_.load()) Signal(wake.get());
  }

  // Waits until the socket is ready for `events`, the deadline passes or the connection closes.
  template <class DeadlineFn>
  errors::Error Wait(short events, int wakeFd, DeadlineFn deadline) {
    for (;;) {
      if (closing_.load()) return ErrFileClosed();
      const auto d = deadline();
      if (Passed(d)) return ErrTimeout();
      pollfd fds[2] = {{fd_.get(), events, 0}, {wakeFd, POLLIN, 0}};
      const int r = ::poll(fds, 2, PollTimeout(d));
      if (r < 0 && errno != EINTR) return SystemError(errno);
      if (r <= 0) continue;
      if (fds[1].revents & POLLIN) {
        Drain(wakeFd);
        continue;
      }
      if (fds[0].revents != 0) return {};
    }
  }

  UniqueFd fd_;
  UniqueFd readWake_, writeWake_;

  std::mutex stateMu_;
  std::condition_variable idle_;
  std::atomic<bool> closing_{false};
  int inflight_ = 0;

  std::mutex readMu_, writeMu_;
  mutable std::mutex deadlineMu_;
  std::optional<Clock::time_point> readDeadline_, writeDeadline_;
};

// ---- listeners ----

class SocketListener final : public Listener {
 public:
  SocketListener(std::string path, std::string file, UniqueFd lock, UniqueFd fd, PeerPolicy policy,
                 const PipeConfig& cfg, dev_t dev, ino_t ino)
      : path_(std::move(path)),
        file_(std::move(file)),
        lock_(std::move(lock)),
        fd_(std::move(fd)),
        wake_(NewEventFd()),
        policy_(std::move(policy)),
        inBuffer_(cfg.InputBufferSize),
        outBuffer_(cfg.OutputBufferSize),
        dev_(dev),
        ino_(ino) {}
  ~SocketListener() override { Close(); }

  errors::Result<std::shared_ptr<Conn>> Accept() override {
    {
      std::lock_guard lock(m_);
      if (closed_) return errors::Fail(ErrPipeListenerClosed());
      ++active_;
    }
    struct EndGuard {
      SocketListener* l;
      ~EndGuard() {
        std::lock_guard lock(l->m_);
        if (--l->active_ == 0) l->idle_.notify_all();
      }
    } guard{this};
    for (;;) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      const int r = ::poll(fds, 2, -1);
      if (r < 0 && errno != EINTR) return errors::Fail(SystemError(errno));
      // The wake-up descriptor is never drained: once closed, every waiting Accept sees it.
      if (closed_.load() || (r > 0 && (fds[1].revents & POLLIN)))
        return errors::Fail(ErrPipeListenerClosed());
      if (r <= 0) continue;
      UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!c) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED ||
            errno == EPROTO) {
          continue;
        }
        return errors::Fail(SystemError(errno));
      }
      if (!Admitted(c.get())) continue;  // refused peers are dropped; the listener goes on waiting
      // Buffer sizes of the settings; 0 leaves the system's choice.
      if (inBuffer_ > 0) ::setsockopt(c.get(), SOL_SOCKET, SO_RCVBUF, &inBuffer_, sizeof inBuffer_);
      if (outBuffer_ > 0)
        ::setsockopt(c.get(), SOL_SOCKET, SO_SNDBUF, &outBuffer_, sizeof outBuffer_);
      return std::shared_ptr<Conn>(std::make_shared<SocketConn>(std::move(c), path_));
    }
  }

  errors::Error Close() override {
    std::unique_lock lock(m_);
    if (closed_.load()) return {};
    closed_.store(true);
    Signal(wake_.get());
    idle_.wait(lock, [this] { return active_ == 0; });
    // Remove the socket file only while it is still ours.
    struct stat st {};
    if (::lstat(file_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
      ::unlink(file_.c_str());
    fd_.Reset();
    wake_.Reset();
    lock_.Reset();  // releases the lock; the lock file itself stays for the next listener
    return {};
  }

  PipeAddress Addr() const override { return PipeAddress(path_); }

 private:
  bool Admitted(int fd) const {
    if (policy_.anyone) return true;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return policy_.Admits(cred.uid);
  }

  const std::string path_, file_;
  UniqueFd lock_, fd_, wake_;
  const PeerPolicy policy_;
  const int inBuffer_, outBuffer_;
  const dev_t dev_;
  const ino_t ino_;

  std::mutex m_;
  std::condition_variable idle_;
  std::atomic<bool> closed_{false};
  int active_ = 0;
};

// True when something accepts connections on the socket file.
bool SomeoneListens(const sockaddr_un& addr) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return false;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
    return true;
  return errno == EAGAIN || errno == EINPROGRESS;  // a full backlog is still a listener
}

}  // namespace

std::string PipeDirectory() {
  if (const char* dir = std::getenv(kPipeDirEnv); dir != nullptr && *dir != '\0') return dir;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != '\0') {
    return std::string(run) + "/larkspan-pipes";
  }
  return "/tmp/larkspan-pipes-" + std::to_string(::geteuid());
}

errors::Result<std::string> SocketPath(std::string_view pipePath) {
  if (pipePath.empty() || pipePath.find('\0') != std::string_view::npos)
    return errors::Fail(SystemError(EINVAL));
  if (!IsPipeName(pipePath)) return std::string(pipePath);
  const std::string_view name = pipePath.substr(kPipePrefix.size());
  // The name stays inside the pipe directory.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return errors::Fail(SystemError(EINVAL));
  }
  return PipeDirectory() + "/" + std::string(name);
}

errors::Result<std::shared_ptr<Listener>> ListenPipe(const std::string& path,
                                                     const std::optional<PipeConfig>& cfg) {
  const PipeConfig config = cfg.value_or(PipeConfig{});
  PeerPolicy policy;
  if (!config.SecurityDescriptor.empty()) {
    auto parsed = ParseSecurityDescriptor(config.SecurityDescriptor);
    if (!parsed) return errors::Fail(parsed.error());
    policy = std::move(*parsed);
  }
  auto file = SocketPath(path);
  if (!file) return errors::Fail(errors::Error::New("open " + path + ": " + file.error().Text()));
  if (IsPipeName(path)) {
    const std::string dir = PipeDirectory();
    if (const int err = MakeDirectories(dir); err != 0) return errors::Fail(OpenError(path, err));
    if (auto err = CheckPipeFolder(path, dir)) return errors::Fail(err);
  }
  auto addr = SocketAddress(*file);
  if (!addr) return errors::Fail(errors::Error::New("open " + path + ": " + addr.error().Text()));

  // The lock decides between listeners that start together; it is released by Close or by the
  // death of its holder, so a crashed listener never blocks the next one.
  UniqueFd lock(::open((*file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return errors::Fail(OpenError(path, errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    return errors::Fail(OpenError(path, errno == EWOULDBLOCK ? EADDRINUSE : errno));
  }
  struct stat st {};
  if (::lstat(file->c_str(), &st) == 0) {
    // Never remove what is not a socket, nor a socket someone still serves (a listener that does
    // not use the lock); a socket file left behind by a dead listener is removed.
    if (!S_ISSOCK(st.st_mode)) return errors::Fail(OpenError(path, EEXIST));
    if (SomeoneListens(*addr)) return errors::Fail(OpenError(path, EADDRINUSE));
    if (::unlink(file->c_str()) != 0 && errno != ENOENT)
      return errors::Fail(OpenError(path, errno));
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errors::Fail(OpenError(path, errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return errors::Fail(OpenError(path, errno));
  }
  // Owner only, set before listen() so no one can connect while the mode is still the umask's.
  if (::chmod(file->c_str(), 0600) != 0 || ::lstat(file->c_str(), &st) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0 || !SetNonBlocking(fd.get())) {
    const int err = errno;
    ::unlink(file->c_str());
    return errors::Fail(OpenError(path, err));
  }
  return std::shared_ptr<Listener>(
      std::make_shared<SocketListener>(path, *file, std::move(lock), std::move(fd),
                                       std::move(policy), config, st.st_dev, st.st_ino));
}

errors::Result<std::shared_ptr<Conn>> DialPipe(const std::string& path,
                                               std::optional<std::chrono::nanoseconds> timeout) {
  auto file = SocketPath(path);
  if (!file) return errors::Fail(errors::Error::New("open " + path + ": " + file.error().Text()));
  auto addr = SocketAddress(*file);
  if (!addr) return errors::Fail(errors::Error::New("open " + path + ": " + addr.error().Text()));
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(*timeout);

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errors::Fail(OpenError(path, errno));
  for (;;) {
    // A busy listener (full backlog) makes connect wait, at most until the deadline.
    // (A passed deadline still allows one attempt that does not wait.)
    if (deadline) {
      const auto left = std::max<long long>(
          1,
          std::chrono::duration_cast<std::chrono::microseconds>(*deadline - Clock::now()).count());
      timeval tv{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EINPROGRESS) {
      if (!deadline || Clock::now() >= *deadline) return errors::Fail(ErrTimeout());
      continue;
    }
    return errors::Fail(DialError(path, errno));
  }
  const timeval none{0, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  if (!SetNonBlocking(fd.get())) return errors::Fail(OpenError(path, errno));
  return std::shared_ptr<Conn>(std::make_shared<SocketConn>(std::move(fd), path));
}

}  // namespace namedpipes
