// Files opened for reading and their transfer to a socket: positional reads, size, and a copy from
// file to socket that stays inside the kernel where the system allows it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"

namespace platform {

// A regular file opened for reading; closed when the object is destroyed.
class ReadOnlyFile {
 public:
  virtual ~ReadOnlyFile() = default;
  // Reads up to n bytes at offset; fewer at the end of the file, 0 past it.
  virtual errors::Result<std::size_t> ReadAt(void* buf, std::size_t n, std::uint64_t offset) = 0;
  virtual errors::Result<std::uint64_t> Size() = 0;
  // The time of the last change of the bytes opened (not of whatever the name leads to by now).
  virtual errors::Result<std::chrono::system_clock::time_point> ModifiedTime() {
    return errors::Fail("the modification time of an open file is not known here");
  }
  // The system's handle (file descriptor or HANDLE value).
  virtual std::intptr_t NativeHandle() const = 0;
};

// Opens a regular file; a directory or a missing file is an error.
errors::Result<std::unique_ptr<ReadOnlyFile>> OpenReadOnly(const std::string& path);

// The error kind of a name refused because it is a symbolic link or a Windows reparse point.
const errors::Error& ErrLinkRefused();

// Opens the regular file `path`, which is spelled below the folder `root` (root, a separator, the
// rest; letter case ignored where the system ignores it), without following a link on the way:
// every folder below `root` and the file itself are opened as they are (O_NOFOLLOW on POSIX, each
// folder opened from the one above it; FILE_FLAG_OPEN_REPARSE_POINT on Windows, each folder held
// open so that it cannot be swapped meanwhile), and one that is a symbolic link or a reparse point
// fails with ErrLinkRefused. `root` itself may be a link. A path not below `root`, or with a "."
// or ".." name, is refused as well.
errors::Result<std::unique_ptr<ReadOnlyFile>> OpenReadOnlyBelow(const std::string& root,
                                                                const std::string& path);

// The names that lead from `root` to `path` ("SHA256", "<sum>", "file.bin"); none when `path` is
// not spelled below `root` or one of them is empty, "." or "..". Either separator counts on
// Windows.
std::vector<std::string> NamesBelow(const std::string& root, const std::string& path);

// Gives the file `from` the name `to` in one step, replacing a file of that name, also one that
// readers have open (they go on reading the bytes they opened): the name never stands for no file
// or for part of one.
errors::Error RenameOver(const std::string& from, const std::string& to);

// A native socket handle (descriptor or SOCKET value) in non-blocking mode.
using SocketHandle = std::intptr_t;

struct SendFileResult {
  std::size_t sent = 0;     // bytes handed to the socket
  bool wouldBlock = false;  // the socket's send buffer is full: wait until it is writable
};

// Copies up to `count` bytes of `file` starting at `offset` to the socket.
errors::Result<SendFileResult> SendFile(SocketHandle socket, ReadOnlyFile& file,
                                        std::uint64_t offset, std::size_t count);

// The bytes of the connection the peer has acknowledged so far, all replies counted, also once the
// peer has reset it; none where the system does not tell. What a transfer cut short really sent
// to the client is what its acknowledgements cover.
std::optional<std::uint64_t> AcknowledgedBytes(SocketHandle socket);

}  // namespace platform
