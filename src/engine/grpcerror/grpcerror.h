// The control API's own refusals, and failures that carry a gRPC status code of their own.
//
// A failure crosses the gRPC boundary as status Unknown (2) with its text, unless it is (or
// wraps) a StatusError, which keeps its code: the "method X not implemented" answers of the
// services' default implementations are Unimplemented (12).
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace engine::grpcerror {

inline const base::Error ErrDomainIDEmpty = base::NewError("ErrDomainIDIsEmpty");
inline const base::Error ErrUserDEmpty = base::NewError("ErrUserIDIsEmpty");
inline const base::Error ErrNoCredential = base::NewError("NoCredential");
// An ID longer than the limit (grpcmiddleware::kMaxIDBytes).
inline const base::Error ErrDomainIDTooLong = base::NewError("ErrDomainIDTooLong");
inline const base::Error ErrUserIDTooLong = base::NewError("ErrUserIDTooLong");

// gRPC status codes used here (grpc::StatusCode has the same values).
inline constexpr int kCodeUnknown = 2;
inline constexpr int kCodeUnimplemented = 12;

class StatusError : public base::ErrorImpl {
 public:
  StatusError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Text() const override { return message_; }
  int Code() const { return code_; }

 private:
  int code_;
  std::string message_;
};

// "method <name> not implemented", status Unimplemented.
base::Error Unimplemented(std::string_view method);

// The status code that `err` crosses the boundary with: its StatusError's code, else Unknown.
int CodeOf(const base::Error& err);

}  // namespace engine::grpcerror
