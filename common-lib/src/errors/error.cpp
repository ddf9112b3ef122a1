/*
 * Builds text errors and walks their cause chains. Error::Is compares payload pointers, so two
 * errors made separately with the same text do not match.
 */
#include "errors/error.h"

namespace errors {
namespace {

class TextError final : public ErrorValue {
 public:
  TextError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  // An empty cause is reported as null, which Unwrap turns into an empty Error, and that ends the
  // loop in Is.
  const Error* Cause() const override { return cause_ ? &cause_ : nullptr; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

Error Error::New(std::string text) {
  return Error(std::make_shared<TextError>(std::move(text), Error()));
}

Error Error::Wrap(std::string text, Error cause) {
  return Error(std::make_shared<TextError>(std::move(text), std::move(cause)));
}

Error Error::Unwrap() const {
  if (!v_) return {};
  const Error* c = v_->Cause();
  return c ? *c : Error();
}

bool Error::Is(const Error& target) const {
  for (Error e = *this; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

const Error& EndOfStream() {
  // Created once on first use; a second New("EOF") would not compare equal.
  static const Error e = Error::New("EOF");
  return e;
}

const Error& UnexpectedEndOfStream() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

}  // namespace errors
