/*
 * Turns error codes into shared error kinds and adds the caller's context. A std::error_code in
 * the system category goes to the platform's own table; others are reduced to an errno value and
 * looked up here. The prefixing functions all build on OSError, so their results carry the same
 * kinds.
 */
#include "platform/os_error.h"

#include <cerrno>
#include <string>

namespace platform {

// Built on first use and kept for the life of the process, so ErrnoKind can hand out its address;
// the other kinds work alike.
const errors::Error& ErrNotExist() {
  static const errors::Error e = errors::Error::New("file does not exist");
  return e;
}

const errors::Error& ErrPermission() {
  static const errors::Error e = errors::Error::New("permission denied");
  return e;
}

const errors::Error& ErrExist() {
  static const errors::Error e = errors::Error::New("file already exists");
  return e;
}

const errors::Error& ErrNoSpace() {
  static const errors::Error e = errors::Error::New("no space left on device");
  return e;
}

const errors::Error& ErrIO() {
  static const errors::Error e = errors::Error::New("input/output error");
  return e;
}

const errors::Error& ErrReadOnly() {
  static const errors::Error e = errors::Error::New("read-only file system");
  return e;
}

std::error_code LastCError() { return std::error_code(errno, std::generic_category()); }

namespace {

// The kind of an errno value: the C library's on every platform, the system's own on POSIX.
const errors::Error* ErrnoKind(int e) {
  switch (e) {
    case ENOENT:
      return &ErrNotExist();
    case EACCES:
    case EPERM:
      return &ErrPermission();
    case EEXIST:
    // A folder that still has contents counts as something already there.
    case ENOTEMPTY:
      return &ErrExist();
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return &ErrNoSpace();
    case EIO:
      return &ErrIO();
    case EROFS:
      return &ErrReadOnly();
    default:
      return nullptr;
  }
}

}  // namespace

// On POSIX the long overload comes back here with the generic category, so it takes the errno path
// below and the calls end.
errors::Error OSError(const std::error_code& ec) {
  if (!ec) return {};
  // The system's own codes (Windows error codes there) go by the platform's table.
  if (ec.category() == std::system_category()) return OSError(static_cast<long>(ec.value()));
  // ENOENT in the generic category maps to itself and yields ErrNotExist; a code with no errno
  // counterpart keeps its own category and falls through to its message.
  if (const std::error_condition cond = ec.default_error_condition();
      cond.category() == std::generic_category()) {
    if (const errors::Error* kind = ErrnoKind(cond.value())) return *kind;
  }
  return errors::Error::New(ec.message());
}

namespace {

// Success stays an empty error, whatever the prefix. Otherwise the text is joined and `err` is
// wrapped, which keeps its kind.
errors::Error Prefixed(std::string prefix, const errors::Error& err) {
  if (!err) return {};
  return errors::Error::Wrap(std::move(prefix.append(err.Text())), err);
}

std::string Place(std::string_view op, std::string_view path) {
  std::string text;
  // The 3 covers the blank and the ": "; "open" and "/tmp/x" need 4 + 6 + 3 = 13 characters.
  text.reserve(op.size() + path.size() + 3);
  text.append(op).append(" ").append(path).append(": ");
  return text;
}

}  // namespace

errors::Error OSFailure(std::string prefix, long code) {
  return Prefixed(std::move(prefix), OSError(code));
}

errors::Error OSFailure(std::string prefix, const std::error_code& ec) {
  return Prefixed(std::move(prefix), OSError(ec));
}

errors::Error PathError(std::string_view op, std::string_view path, long code) {
  return OSFailure(Place(op, path), code);
}

errors::Error PathError(std::string_view op, std::string_view path, const std::error_code& ec) {
  return OSFailure(Place(op, path), ec);
}

}  // namespace platform
