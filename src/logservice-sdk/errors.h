// The two error records of the log-service client library. Every failure of a log-store write
// reaches its caller as an Error (HTTPCode -1 and Code "ClientError" for failures on the client's
// side); callers decide on retries by its HTTPCode. Both travel in a base::Error and are reached
// with base::As<logservicesdk::Error>(err).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace logservicesdk {

class Error final : public base::ErrorImpl {
 public:
  Error() = default;
  Error(int32_t httpCode, std::string code, std::string message, std::string requestID)
      : HTTPCode(httpCode),
        Code(std::move(code)),
        Message(std::move(message)),
        RequestID(std::move(requestID)) {}

  int32_t HTTPCode = 0;   // "httpCode": the HTTP status; -1 for a failure on the client's side
  std::string Code;       // "errorCode"
  std::string Message;    // "errorMessage"
  std::string RequestID;  // "requestID"

  // The record as JSON indented by four blanks, members in field order.
  std::string Text() const override;
  std::string String() const { return Text(); }
};

// An error reply that could not be read as an Error.
class BadResponseError final : public base::ErrorImpl {
 public:
  std::string RespBody;
  std::map<std::string, std::vector<std::string>> RespHeader;  // sorted by name
  int HTTPCode = 0;

  std::string Text() const override;
  std::string String() const { return Text(); }
};

inline constexpr int32_t kClientErrorHTTPCode = -1;
inline constexpr const char* kClientErrorCode = "ClientError";

// No error for no error; an Error passes unchanged; any other failure becomes an Error with
// HTTPCode -1, Code "ClientError" and the failure's text as its message.
base::Error NewClientError(const base::Error& err);
base::Error NewBadResponseError(std::string body,
                                std::map<std::string, std::vector<std::string>> header,
                                int httpCode);

// The Error record in `err`, or nullptr.
const Error* AsServiceError(const base::Error& err);
// A service Error with HTTPCode 401: the credentials were refused.
bool IsTokenError(const base::Error& err);

// The results of an operation that returns what it read together with an error: a reply
// that decoded only in part gives the part in `value` and the decoder's failure in `err`.
template <typename T>
struct [[nodiscard]] Decoded {
  T value{};
  base::Error err;
};

inline const base::Error InvalidCompressError = base::NewError("Invalid Compress Type");

}  // namespace logservicesdk
