// The primary pipe transport. On Windows: overlapped I/O completed through one I/O completion port
// per process (pipe_windows.cpp). Elsewhere: the same contract over Unix-domain stream sockets
// (pipe_posix.cpp), so the agent link runs and is tested on any system.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "namedpipes/namedpipes.h"

namespace namedpipes {

// Creates a listener on `path`. Fails when a listener already serves that path, with "open ",
// the path, ": " and the system's message; an invalid security descriptor fails with "convert ",
// the descriptor, ": " and the system's message.
errors::Result<std::shared_ptr<Listener>> ListenPipe(const std::string& path,
                                                     const std::optional<PipeConfig>& cfg);

// Connects to the pipe at `path`. A pipe that does not exist fails at once ("open ", the path,
// ": ", the system's message); a busy one is waited for until the time-out, then "i/o timeout".
errors::Result<std::shared_ptr<Conn>> DialPipe(const std::string& path,
                                               std::optional<std::chrono::nanoseconds> timeout);

// Errors compared by identity.
const errors::Error& ErrTimeout();             // "i/o timeout" (a time-out, temporary)
const errors::Error& ErrFileClosed();          // "file has already been closed"
const errors::Error& ErrPipeListenerClosed();  // "use of closed network connection"
const errors::Error& ErrPipeWriteClosed();     // "pipe has been closed for write"

#ifdef _WIN32
// What the Windows connections add. Flush waits until the peer has read everything written.
// CloseWrite, on message-type pipes only, ends the writing direction: it flushes, then sends the
// zero-length message the peer reads as the end of the stream; a second CloseWrite, and any Write
// after it, fail with ErrPipeWriteClosed.
class PipeConn : public Conn {
 public:
  using Conn::Conn;
  virtual errors::Error Flush() = 0;
  virtual errors::Error CloseWrite() = 0;
};
#endif

#ifndef _WIN32
// Where pipes live on systems without named pipes. A name of the form \\.\pipe\NAME is the socket
// file NAME inside PipeDirectory(); any other name is a file-system path and is used as it is.
// PipeDirectory() is $GATEWAY_PIPE_DIR when set, else $XDG_RUNTIME_DIR/larkspan-pipes, else
// /tmp/larkspan-pipes-<uid>. A listener creates the directory (mode 0700) when it is missing and
// its socket file with mode 0600; a "<socket>.lock" file beside it guards against a second
// listener. A security descriptor limits the peers a listener admits (checked with the peer's
// credentials): the local system account and administrators are root, the owner is this process's
// user. The buffer sizes set the sockets' buffers; MessageMode has no counterpart here (connections
// are byte streams, without Flush or CloseWrite).
inline constexpr const char* kPipeDirEnv = "GATEWAY_PIPE_DIR";
std::string PipeDirectory();
errors::Result<std::string> SocketPath(std::string_view pipePath);
#endif

}  // namespace namedpipes
