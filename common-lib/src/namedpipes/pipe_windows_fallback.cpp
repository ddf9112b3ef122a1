// The pipe contract for Windows systems without CancelIoEx: every operation waits on an event of
// its own. Without CancelIoEx one thread cannot cancel another's I/O (CancelIo only reaches the
// calling thread's), so a waiting operation also watches its connection's or listener's close
// event and cancels its own I/O when that fires or its deadline passes; the handles an operation
// waits on are closed only once it is back.
#include "namedpipes/pipe_fallback.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/path.h"
#include "platform/platform.h"

namespace namedpipes {
namespace {

using Clock = std::chrono::steady_clock;

// The fallback's own errors: never temporary; time-outs say so.
class FallbackError final : public NetError {
 public:
  FallbackError(std::string text, bool timeout) : text_(std::move(text)), timeout_(timeout) {}
  std::string Text() const override { return text_; }
  bool Timeout() const override { return timeout_; }
  bool Temporary() const override { return false; }

 private:
  std::string text_;
  bool timeout_;
};

errors::Error MakeFallbackError(std::string text, bool timeout = false) {
  return errors::Error(std::make_shared<FallbackError>(std::move(text), timeout));
}

errors::Error SystemError(DWORD code) {
  return errors::Error::New(platform::SystemErrorText(code));
}

errors::Error InvalidAddress(const std::string& path) {
  return MakeFallbackError("Invalid pipe address '" + path + "'.");
}

const errors::Error& ErrPipeClosed() {
  static const errors::Error e = MakeFallbackError("Pipe has been closed.");
  return e;
}

// Cancels this thread's operation on `h`: the one operation where the system can, else all of
// this thread's operations on the handle (the operation's own thread calls this).
void CancelOwn(HANDLE h, OVERLAPPED* ov) {
  using CancelIoExFn = BOOL(WINAPI*)(HANDLE, LPOVERLAPPED);
  static const auto cancelEx = reinterpret_cast<CancelIoExFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CancelIoEx")));
  if (cancelEx != nullptr) {
    cancelEx(h, ov);
  } else {
    CancelIo(h);
  }
}

class Event {
 public:
  // Manual reset: it stays signalled for every waiter once set.
  explicit Event(bool signalled)
      : h_(CreateEventW(nullptr, TRUE, signalled ? TRUE : FALSE, nullptr)) {}
  ~Event() {
    if (h_ != nullptr) CloseHandle(h_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_;
};

struct Outcome {
  DWORD bytes = 0;
  DWORD error = 0;
  bool timedOut = false;
};

// Waits for an overlapped operation started on `h`: its completion, the `stop` event (then it is
// cancelled and reported as ERROR_OPERATION_ABORTED) or `deadline` (cancelled, timed out). The
// operation finished at the last moment keeps its own result.
Outcome Await(HANDLE h, OVERLAPPED& ov, BOOL ok, DWORD immediate, HANDLE stop,
              std::optional<Clock::time_point> deadline) {
  if (ok) return {immediate, 0, false};
  const DWORD started = GetLastError();
  if (started != ERROR_IO_PENDING && started != ERROR_IO_INCOMPLETE) return {0, started, false};
  const HANDLE waits[2] = {ov.hEvent, stop};
  bool cancelled = false, timedOut = false;
  for (;;) {
    DWORD ms = INFINITE;
    if (deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      ms = static_cast<DWORD>(std::clamp<long long>(left, 0, 0x7FFFFFFE));
    }
    const DWORD w = WaitForMultipleObjects(2, waits, FALSE, ms);
    if (w == WAIT_OBJECT_0) break;
    if (w == WAIT_OBJECT_0 + 1 || w == WAIT_TIMEOUT || w == WAIT_FAILED) {
      timedOut = w == WAIT_TIMEOUT;
      cancelled = true;
      CancelOwn(h, &ov);
      break;
    }
  }
  DWORD n = 0;
  if (GetOverlappedResult(h, &ov, &n, TRUE)) return {n, 0, false};
  const DWORD err = GetLastError();
  if (cancelled && err == ERROR_OPERATION_ABORTED) return {0, err, timedOut};
  return {n, err, false};
}

std::optional<Clock::time_point> ToSteady(Deadline t) {
  if (t == Deadline{}) return std::nullopt;
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(t - std::chrono::system_clock::now());
}

class FallbackConn final : public Conn {
 public:
  FallbackConn(HANDLE h, std::string path) : Conn(std::move(path)), h_(h) {}
  ~FallbackConn() override { Close(); }

  errors::Result<std::size_t> Read(std::span<char> buf) override {
    auto [bytes, err, timedOut] = Run(buf.data(), buf.size(), readDeadline_, true);
    if (timedOut) return errors::Fail(IoTimeout());
    if (err == ERROR_MORE_DATA) err = 0;
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED ||
        (err == 0 && bytes == 0 && !buf.empty())) {
      return errors::Fail(errors::EndOfStream());
    }
    if (err != 0) return errors::Fail(SystemError(err));
    return static_cast<std::size_t>(bytes);
  }

  errors::Result<std::size_t> Write(std::span<const char> data) override {
    const auto [bytes, err, timedOut] =
        Run(const_cast<char*>(data.data()), data.size(), writeDeadline_, false);
    if (timedOut) return errors::Fail(IoTimeout());
    if (err != 0) return errors::Fail(SystemError(err));
    return static_cast<std::size_t>(bytes);
  }

  errors::Error Close() override {
    std::unique_lock lock(mu_);
    if (closed_) return {};
    closed_ = true;
    SetEvent(closing_.get());  // each waiting operation cancels its own I/O and comes back
    idle_.wait(lock, [this] { return inflight_ == 0; });
    CloseHandle(h_);
    return {};
  }

  // Deadlines are only recorded: an operation already waiting keeps the one it started with.
  void SetReadDeadline(Deadline t) override {
    std::lock_guard lock(mu_);
    readDeadline_ = ToSteady(t);
  }
  void SetWriteDeadline(Deadline t) override {
    std::lock_guard lock(mu_);
    writeDeadline_ = ToSteady(t);
  }

 private:
  errors::Error IoTimeout() const {
    return MakeFallbackError("Pipe IO timed out waiting for '" + Path() + "'", true);
  }

  Outcome Run(char* data, std::size_t size, const std::optional<Clock::time_point>& deadlineField,
              bool read) {
    std::optional<Clock::time_point> deadline;
    {
      std::lock_guard lock(mu_);
      // A closed handle may already name another object: the operation never reaches it.
      if (closed_) return {0, ERROR_INVALID_HANDLE, false};
      ++inflight_;
      deadline = deadlineField;
    }
    // Only a deadline still ahead limits the operation.
    if (deadline && *deadline <= Clock::now()) deadline.reset();
    Outcome out;
    Event done(true);
    if (!done) {
      out = {0, GetLastError(), false};
    } else {
      OVERLAPPED ov{};
      ov.hEvent = done.get();
      DWORD n = 0;
      const DWORD len = static_cast<DWORD>(std::min<std::size_t>(size, 0xFFFFFFFF));
      const BOOL ok = read ? ReadFile(h_, data, len, &n, &ov) : WriteFile(h_, data, len, &n, &ov);
      out = Await(h_, ov, ok, n, closing_.get(), deadline);
    }
    std::lock_guard lock(mu_);
    if (--inflight_ == 0) idle_.notify_all();
    return out;
  }

  const HANDLE h_;
  Event closing_{false};
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int inflight_ = 0;
  std::optional<Clock::time_point> readDeadline_, writeDeadline_;
};

HANDLE MakeInstance(const std::wstring& path, bool first) {
  const DWORD open =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  return CreateNamedPipeW(path.c_str(), open, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                          PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr);
}

class FallbackListener final : public Listener {
 public:
  FallbackListener(std::string path, HANDLE first)
      : path_(std::move(path)), wpath_(platform::Widen(path_)), first_(first) {}
  ~FallbackListener() override { Close(); }

  errors::Result<std::shared_ptr<Conn>> Accept() override {
    std::lock_guard serial(acceptMu_);  // one instance waits for a client at a time
    for (;;) {
      auto conn = AcceptStep();
      // A client that came and left before it was connected: wait for the next one.
      if (!conn && conn.error().Is(ErrNoData())) continue;
      return conn;
    }
  }

  errors::Error Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    if (first_ != nullptr) {
      DisconnectNamedPipe(first_);
      CloseHandle(first_);
      first_ = nullptr;
    }
    // A waiting accept cancels its own connect and closes its instance.
    SetEvent(closing_.get());
    return {};
  }

  PipeAddress Addr() const override { return PipeAddress(path_); }

 private:
  static const errors::Error& ErrNoData() {
    static const errors::Error e = SystemError(ERROR_NO_DATA);
    return e;
  }

  errors::Result<std::shared_ptr<Conn>> AcceptStep() {
    HANDLE instance = nullptr;
    {
      std::lock_guard lock(mu_);
      if (closed_) return errors::Fail(SystemError(ERROR_INVALID_PARAMETER));
      instance = std::exchange(first_, nullptr);
    }
    if (instance == nullptr) {
      instance = MakeInstance(wpath_, false);
      if (instance == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        return errors::Fail(err == ERROR_INVALID_NAME ? InvalidAddress(path_) : SystemError(err));
      }
    }
    Event done(true);
    if (!done) {
      const DWORD err = GetLastError();
      CloseHandle(instance);
      return errors::Fail(SystemError(err));
    }
    OVERLAPPED ov{};
    ov.hEvent = done.get();
    const BOOL ok = ConnectNamedPipe(instance, &ov);
    const Outcome out = Await(instance, ov, ok, 0, closing_.get(), std::nullopt);
    if (out.error == 0 || out.error == ERROR_PIPE_CONNECTED) {
      return std::shared_ptr<Conn>(std::make_shared<FallbackConn>(instance, path_));
    }
    CloseHandle(instance);
    if (out.error == ERROR_OPERATION_ABORTED) return errors::Fail(ErrPipeClosed());
    if (out.error == ERROR_NO_DATA) return errors::Fail(ErrNoData());
    return errors::Fail(SystemError(out.error));
  }

  const std::string path_;
  const std::wstring wpath_;
  std::mutex acceptMu_;
  std::mutex mu_;
  bool closed_ = false;
  HANDLE first_;  // made by ListenFallbackPipe, serves the first accept
  Event closing_{false};
};

}  // namespace

errors::Result<std::shared_ptr<Listener>> ListenFallbackPipe(const std::string& path) {
  HANDLE first = MakeInstance(platform::Widen(path), true);
  if (first == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    return errors::Fail(err == ERROR_INVALID_NAME ? InvalidAddress(path) : SystemError(err));
  }
  return std::shared_ptr<Listener>(std::make_shared<FallbackListener>(path, first));
}

errors::Result<std::shared_ptr<Conn>> DialFallbackPipe(
    const std::string& path, std::optional<std::chrono::nanoseconds> timeout) {
  // Without a time-out the dial waits for as long as it takes.
  const bool bounded = timeout.has_value();
  const Clock::time_point deadline =
      bounded ? Clock::now() + std::chrono::duration_cast<Clock::duration>(*timeout)
              : Clock::time_point::max();
  const std::wstring wpath = platform::Widen(path);
  const auto left = [&] {
    return bounded ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                   : std::chrono::milliseconds(0x7FFFFFFE);
  };
  while (left().count() > 0) {
    DWORD err = 0;
    if (WaitNamedPipeW(wpath.c_str(),
                       static_cast<DWORD>(std::min<long long>(left().count(), 0x7FFFFFFE)))) {
      HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
      if (h != INVALID_HANDLE_VALUE)
        return std::shared_ptr<Conn>(std::make_shared<FallbackConn>(h, path));
      err = GetLastError();
    } else {
      err = GetLastError();
    }
    if (err == ERROR_BAD_PATHNAME || err == ERROR_INVALID_NAME)
      return errors::Fail(InvalidAddress(path));
    if (err == ERROR_SEM_TIMEOUT) break;
    // Not there yet, or every instance taken (also by another client between the wait and the
    // open).
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PIPE_BUSY)
      return errors::Fail(SystemError(err));
    const auto rest = left();
    if (rest.count() <= 0) break;
    std::this_thread::sleep_for(rest <= std::chrono::milliseconds(100)
                                    ? rest - std::chrono::milliseconds(1)
                                    : std::chrono::milliseconds(100));
  }
  return errors::Fail(
      MakeFallbackError("Timed out waiting for pipe '" + path + "' to come available", true));
}

}  // namespace namedpipes
