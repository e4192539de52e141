// The error type of the REST runtime: a failure reported by the service (its code, HTTP status,
// message and data) or detected by a client. It travels in a base::Error; callers reach it
// with base::As<vik::SDKError>(err).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "base/json/value.h"

namespace vik {

class SDKError final : public base::ErrorImpl {
 public:
  SDKError() = default;
  SDKError(const SDKError&) = delete;
  SDKError& operator=(const SDKError&) = delete;

  std::optional<std::string> Code;
  std::optional<int64_t> StatusCode;
  std::optional<std::string> Message;
  // Compact JSON text (sorted keys) of the error's data value.
  std::optional<std::string> Data;
  std::optional<std::string> Stack;

  // The error's text. Made from the fields on first use and kept: later changes to the
  // fields do not change it, only SetErrMsg does.
  std::string Error() const;
  void SetErrMsg(std::string msg);

  std::string Text() const override { return Error(); }

 private:
  // Guards errMsg: one handle may be shared by several threads that ask for the text.
  mutable std::mutex mu_;
  mutable std::optional<std::string> errMsg;
};

// Reads "code", "statusCode", "message" and "data" from a map (any other value, or null, gives
// an error with every field unset). Never fails.
std::shared_ptr<SDKError> MakeSDKError(const base::json::Value& map);

// The same, as an error value.
base::Error NewSDKError(const base::json::Value& map);

}  // namespace vik
