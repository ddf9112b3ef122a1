// The errors of the primary transport, the same on every system.
#include "namedpipes/pipe_errors.h"

namespace namedpipes {
namespace {

// Builds the transport's error values: private classes hold the text, and the Make functions wrap
// them in errors::Error through a shared pointer. The Err functions each build one value on first
// use and then return a reference to that same object, which is what lets callers compare them by
// identity.
class PipeNetError final : public NetError {
 public:
  PipeNetError(std::string text, bool timeout) : text_(std::move(text)), timeout_(timeout) {}
  std::string Text() const override { return text_; }
  bool Timeout() const override { return timeout_; }
  bool Temporary() const override { return timeout_; }

 private:
  std::string text_;
  bool timeout_;
};

class SddlConversionError final : public errors::ErrorValue {
 public:
  SddlConversionError(std::string sddl, std::string message)
      : sddl_(std::move(sddl)), message_(std::move(message)) {}
  std::string Text() const override { return "convert " + sddl_ + ": " + message_; }

 private:
  std::string sddl_, message_;
};

}  // namespace

errors::Error MakeNetError(std::string text, bool timeout) {
  // Each call makes a new object, so equal texts do not give identical errors.
  return errors::Error(std::make_shared<PipeNetError>(std::move(text), timeout));
}

errors::Error MakeSddlConversionError(std::string sddl, std::string systemMessage) {
  return errors::Error(
      std::make_shared<SddlConversionError>(std::move(sddl), std::move(systemMessage)));
}

const errors::Error& ErrTimeout() {
  static const errors::Error e = MakeNetError("i/o timeout", true);
  return e;
}
const errors::Error& ErrFileClosed() {
  // The time-out argument defaults to false, so this error reports neither Timeout nor Temporary.
  static const errors::Error e = MakeNetError("file has already been closed");
  return e;
}
const errors::Error& ErrPipeListenerClosed() {
  static const errors::Error e = MakeNetError("use of closed network connection");
  return e;
}
const errors::Error& ErrPipeWriteClosed() {
  static const errors::Error e = MakeNetError("pipe has been closed for write");
  return e;
}

}  // namespace namedpipes
