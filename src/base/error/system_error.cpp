/*
 * Builds path errors from errno values or error codes, both through one SystemError, and sorts
 * them by looking that type up with As, so that a wrapped error still answers and one of another
 * type gives false.
 */
#include "base/error/system_error.h"

namespace base {

std::string SystemError::Text() const { return op_ + " " + path_ + ": " + code_.message(); }

Error NewSystemError(std::string op, std::string path, int err) {
  // The generic category takes errno numbers as they are, which lets the predicates below compare
  // with std::errc.
  return NewSystemError(std::move(op), std::move(path),
                        std::error_code(err, std::generic_category()));
}

Error NewSystemError(std::string op, std::string path, std::error_code code) {
  return MakeError<SystemError>(std::move(op), std::move(path), code);
}

bool IsPermission(const Error& err) {
  const auto* e = As<SystemError>(err);
  return e != nullptr && (e->Code() == std::errc::permission_denied ||
                          e->Code() == std::errc::operation_not_permitted);
}

bool IsNotExist(const Error& err) {
  const auto* e = As<SystemError>(err);
  return e != nullptr && (e->Code() == std::errc::no_such_file_or_directory ||
                          e->Code() == std::errc::not_a_directory);
}

}  // namespace base
