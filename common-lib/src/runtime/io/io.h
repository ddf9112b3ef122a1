// Byte-stream interfaces shared by the logger, the pipe transport and the plugin protocol.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "errors/error.h"

namespace io {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; at the end of the stream fails with errors::EndOfStream().
  virtual errors::Result<std::size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data in one call, or fails; concurrent callers are the implementation's concern.
  virtual errors::Result<std::size_t> Write(std::span<const char> data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual errors::Error Close() = 0;
};

class WriteCloser : public Writer, public Closer {};

class ReadWriteCloser : public Reader, public Writer, public Closer {};

inline errors::Result<std::size_t> WriteString(Writer& w, std::string_view s) {
  return w.Write(std::span<const char>(s.data(), s.size()));
}

// A WriteCloser whose Close does nothing: the wrapped writer belongs to someone else.
std::shared_ptr<WriteCloser> NopCloser(std::shared_ptr<Writer> w);

// A writer that drops everything it is given.
std::shared_ptr<Writer> Discard();

}  // namespace io
