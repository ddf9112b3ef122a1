// The pipe contract over Windows named pipes. Every handle is tied to one I/O completion port per
// process, whose one thread takes each finished operation off the port and hands its result to the
// operation waiting for it; an operation the system finishes at once skips the port. Deadlines and
// Close reach a waiting operation by cancelling it (CancelIoEx).
#include "namedpipes/pipe_transport.h"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "namedpipes/pipe_errors.h"
#include "platform/path.h"
#include "platform/platform.h"

namespace namedpipes {
namespace {

using Clock = std::chrono::steady_clock;

errors::Error SystemError(DWORD code) {
  return errors::Error::New(platform::SystemErrorText(code));
}

errors::Error OpenError(const std::string& path, DWORD code) {
  return errors::Error::New("open " + path + ": " + platform::SystemErrorText(code));
}

// A dial's failure; a pipe that nobody serves is of the kind ErrPipeNotFound.
errors::Error DialError(const std::string& path, DWORD code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return errors::Error::Wrap("open " + path + ": " + platform::SystemErrorText(code),
                               ErrPipeNotFound());
  }
  return OpenError(path, code);
}

std::optional<Clock::time_point> ToSteady(Deadline t) {
  if (t == Deadline{}) return std::nullopt;
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(t - std::chrono::system_clock::now());
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { Reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void Reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// ---- the completion port ----

// One operation in flight: the system's record of it, and the result the completion thread hands
// in under the waiter's mutex.
struct IoOp {
  OVERLAPPED ov{};
  std::mutex* mu = nullptr;
  std::condition_variable* cv = nullptr;
  bool done = false;
  DWORD bytes = 0;
  DWORD error = 0;
};

// The process's completion port and its thread, made with the first pipe handle. The thread ends
// (and is joined) when the process's static objects are destroyed.
class CompletionPort {
 public:
  static CompletionPort& Get() {
    static CompletionPort port;
    return port;
  }

  errors::Error Associate(HANDLE h) {
    if (CreateIoCompletionPort(h, port_, 0, 0xFFFFFFFF) == nullptr)
      return SystemError(GetLastError());
    // An operation the system finishes at once then posts nothing: its caller already has the
    // result.
    if (!SetFileCompletionNotificationModes(
            h, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE)) {
      return SystemError(GetLastError());
    }
    return {};
  }

  ~CompletionPort() {
    PostQueuedCompletionStatus(port_, 0, kQuit, nullptr);
    thread_.join();
    CloseHandle(port_);
  }

 private:
  static constexpr ULONG_PTR kQuit = 1;

  CompletionPort() : port_(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0xFFFFFFFF)) {
    // Without its port no pipe can work; there is nothing to fall back on.
    if (port_ == nullptr) std::abort();
    thread_ = std::thread([this] { Run(); });
  }

  void Run() {
    RaiseTimerResolution();
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      const BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &ov, INFINITE);
      const DWORD err = ok ? 0 : GetLastError();
      if (ov == nullptr) {
        if (key == kQuit) return;
        std::abort();  // the port itself failed: no operation can finish any more
      }
      IoOp* op = CONTAINING_RECORD(ov, IoOp, ov);
      // Notified under the lock: the waiter cannot see `done` and drop the record before we are
      // through.
      std::lock_guard lock(*op->mu);
      op->done = true;
      op->bytes = bytes;
      op->error = err;
      op->cv->notify_all();
    }
  }

  // Deadlines to the millisecond. winmm is not one of the system's known libraries, so it is loaded
  // from the system directory by name, never from beside the executable.
  static void RaiseTimerResolution() {
    HMODULE winmm = LoadLibraryExW(L"winmm.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (winmm == nullptr) return;
    using TimeBeginPeriod = UINT(WINAPI*)(UINT);
    if (auto begin = reinterpret_cast<TimeBeginPeriod>(
            reinterpret_cast<void*>(GetProcAddress(winmm, "timeBeginPeriod")))) {
      begin(1);
    }
  }

  HANDLE port_;
  std::thread thread_;
};

// ---- connections ----

class Win32Pipe final : public PipeConn {
 public:
  Win32Pipe(Handle h, std::string path, bool message)
      : PipeConn(std::move(path)), h_(std::move(h)), message_(message) {}
  ~Win32Pipe() override { Close(); }

  static errors::Result<std::shared_ptr<Win32Pipe>> Make(Handle h, std::string path, bool message) {
    if (auto err = CompletionPort::Get().Associate(h.get())) return errors::Fail(err);
    return std::make_shared<Win32Pipe>(std::move(h), std::move(path), message);
  }

  errors::Result<std::size_t> Read(std::span<char> buf) override {
    if (!Begin()) return errors::Fail(ErrFileClosed());
    EndGuard guard{this};
    if (eof_.load()) return errors::Fail(errors::EndOfStream());
    if (Passed(Direction::kRead)) return errors::Fail(ErrTimeout());
    IoOp op = NewOp();
    DWORD n = 0;
    const BOOL ok = ReadFile(h_.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, &op.ov);
    auto [bytes, err] = Complete(op, ok, n, Direction::kRead);
    // A part of a longer message is data all the same; the rest comes with the next read.
    if (err == ERROR_MORE_DATA) err = 0;
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED ||
        (err == 0 && bytes == 0 && !buf.empty()) ||
        (err == 0 && bytes == 0 && message_ && buf.empty() && PeerLeft())) {
      // The peer has gone, or (message pipes) sent the zero-length message that ends the stream.
      eof_.store(true);
      return errors::Fail(errors::EndOfStream());
    }
    if (err != 0) return errors::Fail(Failure(err));
    return static_cast<std::size_t>(bytes);
  }

  errors::Result<std::size_t> Write(std::span<const char> data) override {
    if (!Begin()) return errors::Fail(ErrFileClosed());
    EndGuard guard{this};
    if (writeClosed_.load()) return errors::Fail(ErrPipeWriteClosed());
    // A zero-length message would tell the peer the stream has ended.
    if (data.empty()) return std::size_t{0};
    if (Passed(Direction::kWrite)) return errors::Fail(ErrTimeout());
    IoOp op = NewOp();
    DWORD n = 0;
    const BOOL ok = WriteFile(h_.get(), data.data(), static_cast<DWORD>(data.size()), &n, &op.ov);
    auto [bytes, err] = Complete(op, ok, n, Direction::kWrite);
    if (err != 0) return errors::Fail(Failure(err));
    return static_cast<std::size_t>(bytes);
  }

  errors::Error Close() override {
    std::unique_lock lock(stateMu_);
    if (closing_.load()) return {};
    closing_.store(true);
    // Operations in flight end with ERROR_OPERATION_ABORTED; the handle goes once they are all
    // back.
    if (h_) CancelIoEx(h_.get(), nullptr);
    idle_.wait(lock, [this] { return inflight_ == 0; });
    h_.Reset();
    return {};
  }

  void SetReadDeadline(Deadline t) override { SetDirectionDeadline(Direction::kRead, t); }
  void SetWriteDeadline(Deadline t) override { SetDirectionDeadline(Direction::kWrite, t); }

  // Waits for a client on this (server) instance; ERROR_PIPE_CONNECTED, a client that came before
  // the wait, is a success. `clientLeft`: the failure is a client that connected and closed its
  // end before it was accepted (ERROR_NO_DATA).
  errors::Error Connect(bool& clientLeft) {
    clientLeft = false;
    if (!Begin()) return ErrFileClosed();
    EndGuard guard{this};
    IoOp op = NewOp();
    const BOOL ok = ConnectNamedPipe(h_.get(), &op.ov);
    auto [unused, err] = Complete(op, ok, 0, Direction::kNone);
    if (err == 0 || err == ERROR_PIPE_CONNECTED) return {};
    clientLeft = err == ERROR_NO_DATA;
    return Failure(err);
  }

  errors::Error Flush() override {
    if (!Begin()) return ErrFileClosed();
    EndGuard guard{this};
    return FlushFileBuffers(h_.get()) ? errors::Error() : SystemError(GetLastError());
  }

  errors::Error CloseWrite() override {
    if (!message_)
      return SystemError(ERROR_NOT_SUPPORTED);  // a byte pipe has no end-of-stream message
    if (!Begin()) return ErrFileClosed();
    EndGuard guard{this};
    if (writeClosed_.exchange(true)) return ErrPipeWriteClosed();
    if (!FlushFileBuffers(h_.get())) return SystemError(GetLastError());
    IoOp op = NewOp();
    DWORD n = 0;
    const BOOL ok = WriteFile(h_.get(), nullptr, 0, &n, &op.ov);
    auto [unused, err] = Complete(op, ok, n, Direction::kWrite);
    return err == 0 ? errors::Error() : Failure(err);
  }

 private:
  enum class Direction { kNone, kRead, kWrite };
  static constexpr DWORD kTimedOut = 0xFFFFFFFE;  // outside the system's error codes

  struct EndGuard {
    Win32Pipe* c;
    ~EndGuard() { c->End(); }
  };

  struct Outcome {
    DWORD bytes;
    DWORD error;
  };

  // The record of a new operation, ready for its completion before the operation starts: the
  // completion thread may deliver it the moment the system call returns.
  IoOp NewOp() {
    IoOp op;
    op.mu = &ioMu_;
    op.cv = &ioCv_;
    return op;
  }

  static bool IsWarning(ULONG_PTR status) { return (static_cast<ULONG>(status) >> 30) == 2; }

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

  errors::Error Failure(DWORD err) const {
    if (err == kTimedOut) return ErrTimeout();
    if (err == ERROR_OPERATION_ABORTED && closing_.load()) return ErrFileClosed();
    return SystemError(err);
  }

  // The peer closed its end: a zero-byte read on a message pipe cannot tell that apart from data
  // waiting, the pipe's state can.
  bool PeerLeft() const {
    DWORD avail = 0;
    return !PeekNamedPipe(h_.get(), nullptr, 0, nullptr, &avail, nullptr) &&
           GetLastError() == ERROR_BROKEN_PIPE;
  }

  std::optional<Clock::time_point> DeadlineOf(Direction d) const {
    if (d == Direction::kRead) return readDeadline_;
    if (d == Direction::kWrite) return writeDeadline_;
    return std::nullopt;
  }

  bool Passed(Direction d) {
    std::lock_guard lock(ioMu_);
    const auto dl = DeadlineOf(d);
    return dl && Clock::now() >= *dl;
  }

  void SetDirectionDeadline(Direction d, Deadline t) {
    std::lock_guard lock(ioMu_);
    (d == Direction::kRead ? readDeadline_ : writeDeadline_) = ToSteady(t);
    ioCv_.notify_all();  // a waiting operation takes up the new deadline at once
  }

  // The result of an operation just started: its immediate answer, or, when it is pending, the
  // completion, cut short by the direction's deadline (cancelled, "timed out") or by Close.
  Outcome Complete(IoOp& op, BOOL ok, DWORD immediate, Direction d) {
    if (ok) return {immediate, 0};
    const DWORD err = GetLastError();
    // Skipping the port covers success only: an operation that ends at once with a warning (a
    // message longer than the buffer, ERROR_MORE_DATA) still posts its completion, and the record
    // must outlive that, so it is waited for like a pending one.
    if (err != ERROR_IO_PENDING && !IsWarning(op.ov.Internal)) return {0, err};
    std::unique_lock lock(ioMu_);
    // Close may have cancelled everything just before this operation started.
    if (closing_.load()) CancelIoEx(h_.get(), &op.ov);
    for (;;) {
      if (op.done) return {op.bytes, op.error};
      const auto dl = DeadlineOf(d);
      if (dl && Clock::now() >= *dl) {
        CancelIoEx(h_.get(), &op.ov);
        ioCv_.wait(lock, [&] { return op.done; });
        // It may have finished at the last moment: then its own result stands.
        return op.error == ERROR_OPERATION_ABORTED ? Outcome{0, kTimedOut}
                                                   : Outcome{op.bytes, op.error};
      }
      if (dl) {
        ioCv_.wait_until(lock, *dl);
      } else {
        ioCv_.wait(lock);
      }
    }
  }

  Handle h_;
  const bool message_;

  std::mutex stateMu_;
  std::condition_variable idle_;
  std::atomic<bool> closing_{false};
  int inflight_ = 0;

  std::mutex ioMu_;  // deadlines and the results of pending operations
  std::condition_variable ioCv_;
  std::optional<Clock::time_point> readDeadline_, writeDeadline_;

  std::atomic<bool> eof_{false}, writeClosed_{false};
};

// ---- listeners ----

struct InstanceSettings {
  std::wstring path;
  std::vector<char> securityDescriptor;  // self-relative; empty: the system's default security
  PipeConfig cfg;
};

// One instance of the pipe. Remote clients are refused where the system knows that flag; where it
// does not, the instance is made without it.
errors::Result<Handle> MakeInstance(const InstanceSettings& s, const std::string& path,
                                    bool first) {
  const DWORD open =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD type = s.cfg.MessageMode ? PIPE_TYPE_MESSAGE : PIPE_TYPE_BYTE;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  std::vector<char> sd = s.securityDescriptor;  // the call may not keep a pointer into our copy
  if (!sd.empty()) sa.lpSecurityDescriptor = sd.data();
  const auto size = [](std::int32_t v) { return static_cast<DWORD>(v < 0 ? 0 : v); };
  DWORD err = 0;
  for (const DWORD reject : {DWORD{PIPE_REJECT_REMOTE_CLIENTS}, DWORD{0}}) {
    HANDLE h =
        CreateNamedPipeW(s.path.c_str(), open, type | PIPE_READMODE_BYTE | PIPE_WAIT | reject,
                         PIPE_UNLIMITED_INSTANCES, size(s.cfg.OutputBufferSize),
                         size(s.cfg.InputBufferSize), 0, &sa);
    if (h != INVALID_HANDLE_VALUE) return Handle(h);
    err = GetLastError();
  }
  return errors::Fail(OpenError(path, err));
}

class PipeListener final : public Listener {
 public:
  PipeListener(std::string path, InstanceSettings settings, Handle first)
      : path_(std::move(path)), settings_(std::move(settings)), first_(std::move(first)) {}
  ~PipeListener() override { Close(); }

  errors::Result<std::shared_ptr<Conn>> Accept() override {
    std::lock_guard serial(acceptMu_);  // one instance waits for a client at a time
    for (;;) {
      if (closed_.load()) return errors::Fail(ErrPipeListenerClosed());
      auto instance = MakeInstance(settings_, path_, false);
      if (!instance) return errors::Fail(instance.error());
      auto conn = Win32Pipe::Make(std::move(*instance), path_, settings_.cfg.MessageMode);
      if (!conn) return errors::Fail(conn.error());
      {
        std::lock_guard lock(mu_);
        if (closed_.load()) return errors::Fail(ErrPipeListenerClosed());
        pending_ = *conn;
      }
      bool clientLeft = false;
      auto err = (*conn)->Connect(clientLeft);
      {
        std::lock_guard lock(mu_);
        pending_.reset();
      }
      if (closed_.load()) {
        (*conn)->Close();
        return errors::Fail(ErrPipeListenerClosed());
      }
      if (err) {
        (*conn)->Close();
        // A client that came and went before it was accepted left nothing to serve: wait for the
        // next one instead of reporting a failed accept.
        if (clientLeft) continue;
        return errors::Fail(err);
      }
      return std::shared_ptr<Conn>(*conn);
    }
  }

  errors::Error Close() override {
    std::shared_ptr<Win32Pipe> pending;
    {
      std::lock_guard lock(mu_);
      if (closed_.exchange(true)) return {};
      pending = pending_;
    }
    // Closing the instance that waits for a client releases the Accept.
    if (pending) pending->Close();
    std::lock_guard serial(acceptMu_);
    first_.Reset();
    return {};
  }

  PipeAddress Addr() const override { return PipeAddress(path_); }

 private:
  const std::string path_;
  const InstanceSettings settings_;
  Handle first_;  // busy for the listener's life, so a client that comes between accepts waits

  std::mutex acceptMu_;
  std::mutex mu_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<Win32Pipe> pending_;
};

errors::Result<std::vector<char>> ConvertSecurityDescriptor(const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(platform::Widen(sddl).c_str(),
                                                            SDDL_REVISION_1, &sd, nullptr)) {
    return errors::Fail(MakeSddlConversionError(sddl, platform::SystemErrorText(GetLastError())));
  }
  const DWORD len = GetSecurityDescriptorLength(sd);
  std::vector<char> bytes(static_cast<const char*>(sd), static_cast<const char*>(sd) + len);
  LocalFree(sd);
  return bytes;
}

}  // namespace

errors::Result<std::shared_ptr<Listener>> ListenPipe(const std::string& path,
                                                     const std::optional<PipeConfig>& cfg) {
  InstanceSettings settings{platform::Widen(path), {}, cfg.value_or(PipeConfig{})};
  if (!settings.cfg.SecurityDescriptor.empty()) {
    auto sd = ConvertSecurityDescriptor(settings.cfg.SecurityDescriptor);
    if (!sd) return errors::Fail(sd.error());
    settings.securityDescriptor = std::move(*sd);
  }
  // The first instance fails when any instance of that name exists: one listener per pipe.
  auto first = MakeInstance(settings, path, true);
  if (!first) return errors::Fail(first.error());
  // A client end opened and closed at once keeps the first instance busy for the listener's whole
  // life: a client that comes while no Accept waits is told "busy" and waits, never "not found".
  HANDLE client = CreateFileW(settings.path.c_str(), 0, 0, nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
  if (client == INVALID_HANDLE_VALUE) return errors::Fail(OpenError(path, GetLastError()));
  CloseHandle(client);
  return std::shared_ptr<Listener>(
      std::make_shared<PipeListener>(path, std::move(settings), std::move(*first)));
}

errors::Result<std::shared_ptr<Conn>> DialPipe(const std::string& path,
                                               std::optional<std::chrono::nanoseconds> timeout) {
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(*timeout);
  const std::wstring wpath = platform::Widen(path);
  Handle h;
  for (;;) {
    h = Handle(CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS,
                           nullptr));
    if (h) break;
    const DWORD err = GetLastError();
    // Every instance is busy: wait for one until the deadline. A pipe that does not exist fails at
    // once.
    if (err != ERROR_PIPE_BUSY) return errors::Fail(DialError(path, err));
    // Without a time-out the wait has no bound (the pipe's own default would end it after 50 ms).
    DWORD wait = NMPWAIT_WAIT_FOREVER;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      wait = left <= 0 ? NMPWAIT_NOWAIT : static_cast<DWORD>(std::min<long long>(left, 0x7FFFFFFF));
    }
    if (!WaitNamedPipeW(wpath.c_str(), wait)) {
      const DWORD werr = GetLastError();
      if (werr == ERROR_SEM_TIMEOUT) return errors::Fail(ErrTimeout());
      return errors::Fail(DialError(path, werr));
    }
  }
  DWORD flags = 0, state = 0;
  if (!GetNamedPipeInfo(h.get(), &flags, nullptr, nullptr, nullptr))
    return errors::Fail(SystemError(GetLastError()));
  if (!GetNamedPipeHandleStateW(h.get(), &state, nullptr, nullptr, nullptr, nullptr, 0)) {
    return errors::Fail(SystemError(GetLastError()));
  }
  if (state & PIPE_READMODE_MESSAGE)
    return errors::Fail(
        errors::Error::New("open " + path + ": message readmode pipes not supported"));
  auto conn = Win32Pipe::Make(std::move(h), path, (flags & PIPE_TYPE_MESSAGE) != 0);
  if (!conn) return errors::Fail(conn.error());
  return std::shared_ptr<Conn>(*conn);
}

}  // namespace namedpipes
