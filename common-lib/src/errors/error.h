// Error values: an empty Error means success, a set one carries a text and, optionally, a cause
// and richer text forms. Cheap to copy (shared, immutable payload) and safe to pass between
// threads.
#pragma once

#include <version>
#if defined(__cpp_lib_expected)
#include <expected>
#else
#include "errors/expected_compat.h"  // e.g. clang 14 with libstdc++ 12 (the fuzzing build)
#endif
#include <memory>
#include <string>
#include <string_view>

namespace errors {

// A value or the error that stands in its place: the standard library's where it has one, else
// the project's own of the same shape.
#if defined(__cpp_lib_expected)
template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using Unexpected = std::unexpected<E>;
#else
template <class T, class E>
using Expected = compat::expected<T, E>;
template <class E>
using Unexpected = compat::unexpected<E>;
#endif

// The payload of an error. Implementations are immutable once built.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The error's text (what %s prints).
  virtual std::string Text() const = 0;
  // The form printed for a verb ('s' or 'v'; plus is the '+' flag of %+v); by default the text.
  virtual std::string Format(char verb, bool plus) const { return Text(); }
  // The error that caused this one, if any.
  virtual const class Error* Cause() const { return nullptr; }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorValue> v) : v_(std::move(v)) {}

  // A plain text error.
  static Error New(std::string text);
  // A text error that keeps `cause` for Is() and Unwrap() (like wrapping with %w).
  static Error Wrap(std::string text, Error cause);

  explicit operator bool() const { return v_ != nullptr; }
  bool ok() const { return v_ == nullptr; }

  // Text of the error; empty when there is none.
  std::string Text() const { return v_ ? v_->Text() : std::string(); }
  std::string Format(char verb, bool plus) const {
    return v_ ? v_->Format(verb, plus) : std::string("<nil>");
  }
  const ErrorValue* Value() const { return v_.get(); }
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(v_.get());
  }

  // The cause, or an empty error.
  Error Unwrap() const;
  // True when this error or one of its causes is `target` (same identity).
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.v_ == b.v_; }

 private:
  std::shared_ptr<const ErrorValue> v_;
};

// Operations that produce a value or fail.
template <class T>
using Result = Expected<T, Error>;

inline Unexpected<Error> Fail(Error e) { return Unexpected<Error>(std::move(e)); }
inline Unexpected<Error> Fail(std::string text) {
  return Unexpected<Error>(Error::New(std::move(text)));
}

// Well-known errors compared by identity.
const Error& EndOfStream();            // the input ended (io.EOF)
const Error& UnexpectedEndOfStream();  // the input ended in the middle of something

}  // namespace errors
