// Local named pipes as listeners and byte-stream connections: the transport of the agent link
// (control requests, error reports) and of the logging pipe.
//
// GetPipeServer / GetPipeClient hand out the process-wide transport. Which implementation serves is
// chosen once per process (namedpipes_<platform>.cpp): on Windows the primary, completion-port
// transport (pipe_transport.h, pipe_windows.cpp), or the event-per-operation fallback
// (pipe_fallback.h, pipe_windows_fallback.cpp) on systems without CancelIoEx; elsewhere the
// primary transport's Unix-domain socket build (pipe_posix.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "errors/error.h"
#include "runtime/io/io.h"

namespace namedpipes {

// Settings of a pipe server. An absent record means all fields zero or empty.
struct PipeConfig {
  // Security descriptor in SDDL form; empty: the system's default security.
  std::string SecurityDescriptor{};
  // Message-type pipe instances (their connections support close-write).
  bool MessageMode = false;
  // Buffer sizes handed to the system per pipe instance, in bytes; 0: the system's choice.
  std::int32_t InputBufferSize = 0;
  std::int32_t OutputBufferSize = 0;
};

// The address of a listener or connection: the pipe path, on the network "pipe".
class PipeAddress {
 public:
  explicit PipeAddress(std::string path) : path_(std::move(path)) {}
  std::string Network() const { return "pipe"; }
  const std::string& String() const { return path_; }

 private:
  std::string path_;
};

// A point in time for deadlines; the zero value clears a deadline.
using Deadline = std::chrono::system_clock::time_point;

// One pipe connection. Read and Write may run in different threads at once; concurrent Writes
// never mix their bytes. A Read into an empty buffer consumes nothing: it returns 0 once data is
// waiting, or end of stream once the peer has gone.
class Conn : public io::ReadWriteCloser {
 public:
  // Both ends of a pipe connection are named by the pipe's path.
  PipeAddress LocalAddr() const { return PipeAddress(path_); }
  PipeAddress RemoteAddr() const { return PipeAddress(path_); }
  // Read and write deadlines; an operation past its deadline fails with "i/o timeout" and leaves
  // the connection usable. These never fail.
  virtual void SetDeadline(Deadline t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  virtual void SetReadDeadline(Deadline t) = 0;
  virtual void SetWriteDeadline(Deadline t) = 0;

 protected:
  explicit Conn(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

 private:
  const std::string path_;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next client. A failed accept leaves the listener usable.
  virtual errors::Result<std::shared_ptr<Conn>> Accept() = 0;
  // Stops the listener; an Accept waiting in another thread is released with an error.
  virtual errors::Error Close() = 0;
  virtual PipeAddress Addr() const = 0;
};

class ServerPipe {
 public:
  virtual ~ServerPipe() = default;
  virtual errors::Result<std::shared_ptr<Listener>> CreatePipe(
      const std::string& path, const std::optional<PipeConfig>& cfg) = 0;
};

class ClientPipe {
 public:
  virtual ~ClientPipe() = default;
  // Connects to an existing pipe; `timeout` bounds the wait for a busy pipe (absent: no bound).
  virtual errors::Result<std::shared_ptr<Conn>> DialPipe(
      const std::string& path, std::optional<std::chrono::nanoseconds> timeout) = 0;
};

std::shared_ptr<ServerPipe> GetPipeServer();
std::shared_ptr<ClientPipe> GetPipeClient();

#ifdef _WIN32
// For tests: every system here has CancelIoEx, so the fallback serves only when forced. true makes
// later GetPipeServer/GetPipeClient calls hand out the fallback; false restores the usual choice.
void ForceFallbackTransport(bool on);
#endif

// Transport errors that say whether they are a time-out and whether a retry may succeed.
class NetError : public errors::ErrorValue {
 public:
  virtual bool Timeout() const = 0;
  virtual bool Temporary() const = 0;
};

// True when the error (or one of its causes) is a time-out.
bool IsTimeout(const errors::Error& err);

// The kind of a dial to a pipe that nobody serves (yet): the pipe does not exist, or nothing
// listens on it. The dial's own error text ("open <path>: <system message>") wraps it.
const errors::Error& ErrPipeNotFound();

// Dials `path`, waiting while the pipe does not exist yet (its server may still be starting):
// retried with short pauses until `timeout` has passed. Other failures return at once.
errors::Result<std::shared_ptr<Conn>> DialWhenPresent(ClientPipe& client, const std::string& path,
                                                      std::chrono::nanoseconds timeout);

}  // namespace namedpipes
