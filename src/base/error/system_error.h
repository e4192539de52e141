// A failed operation on a path, with the system's error code, like the path errors of the
// platform's file API: callers tell a missing file from a denied one without reading texts.
#pragma once

#include <string>
#include <system_error>

#include "base/error/error.h"

namespace base {

class SystemError final : public ErrorImpl {
 public:
  SystemError(std::string op, std::string path, std::error_code code)
      : op_(std::move(op)), path_(std::move(path)), code_(code) {}

  // "<op> <path>: <system message>".
  std::string Text() const override;
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  std::error_code Code() const { return code_; }

 private:
  std::string op_;
  std::string path_;
  std::error_code code_;
};

// A SystemError for the errno value `err`.
Error NewSystemError(std::string op, std::string path, int err);
Error NewSystemError(std::string op, std::string path, std::error_code code);

// True when a SystemError in the chain says access was denied (EACCES, EPERM).
bool IsPermission(const Error& err);
// True when a SystemError in the chain says the path does not exist (ENOENT, ENOTDIR).
bool IsNotExist(const Error& err);

}  // namespace base
