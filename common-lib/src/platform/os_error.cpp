#include "platform/os_error.h"

#include <cerrno>
#include <string>

namespace platform {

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

std::error_code LastCError() { return std::error_code(errno, std::generic_category()); }

errors::Error OSError(const std::error_code& ec) {
  if (!ec) return {};
  if (ec.category() == std::system_category()) return OSError(static_cast<long>(ec.value()));
  // errno values of the portable category (std::filesystem reports these on Windows too).
  if (ec == std::errc::no_such_file_or_directory) return ErrNotExist();
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return ErrPermission();
  if (ec == std::errc::file_exists || ec == std::errc::directory_not_empty) return ErrExist();
  if (ec == std::errc::no_space_on_device) return ErrNoSpace();
  return errors::Error::New(ec.message());
}

namespace {

errors::Error Prefixed(std::string prefix, const errors::Error& err) {
  if (!err) return {};
  return errors::Error::Wrap(std::move(prefix.append(err.Text())), err);
}

std::string Place(std::string_view op, std::string_view path) {
  std::string text;
  text.reserve(op.size() + path.size() + 3);
  text.append(op).append(" ").append(path).append(": ");
  return text;
}

}  // namespace

errors::Error OSFailure(std::string prefix, long code) { return Prefixed(std::move(prefix), OSError(code)); }

errors::Error OSFailure(std::string prefix, const std::error_code& ec) { return Prefixed(std::move(prefix), OSError(ec)); }

errors::Error PathError(std::string_view op, std::string_view path, long code) { return OSFailure(Place(op, path), code); }

errors::Error PathError(std::string_view op, std::string_view path, const std::error_code& ec) {
  return OSFailure(Place(op, path), ec);
}

}  // namespace platform
