#include "vik/sdk_error.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

#include "base/json/writer.h"

namespace vik {

namespace {

// A decimal integer with an optional sign, the whole text and nothing else.
std::optional<int64_t> parseDecimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  if (digits.front() == '-' && s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string SDKError::Error() const {
  std::lock_guard lock(mu_);
  if (!errMsg) {
    errMsg = fmt::format("SDKError:\n   StatusCode: {}\n   Code: {}\n   Message: {}\n   Data: {}\n",
                         StatusCode.value_or(0), Code.value_or(""), Message.value_or(""),
                         Data.value_or(""));
  }
  return *errMsg;
}

void SDKError::SetErrMsg(std::string msg) {
  std::lock_guard lock(mu_);
  errMsg = std::move(msg);
}

std::shared_ptr<SDKError> MakeSDKError(const base::json::Value& map) {
  auto err = std::make_shared<SDKError>();

  if (const base::json::Value* code = map.Find("code")) {
    // Only integers made by our own code count as integers; a number read from JSON text
    // keeps its exact form and is not taken.
    if (code->IsInteger()) {
      err->Code = code->text();
    } else if (code->IsString()) {
      err->Code = code->text();
    }
  }

  if (const base::json::Value* status = map.Find("statusCode")) {
    if (status->IsInteger()) {
      err->StatusCode = status->AsInt64();
    } else if (status->IsString()) {
      err->StatusCode = parseDecimal(status->text());
    }
  }

  if (const base::json::Value* message = map.Find("message"); message && message->IsString()) {
    err->Message = message->text();
  }

  // A null member counts as absent, as a missing one does.
  if (const base::json::Value* data = map.Find("data"); data && !data->IsNull()) {
    auto text = base::json::Write(*data);
    err->Data = text ? std::move(*text) : std::string();
  }
  return err;
}

base::Error NewSDKError(const base::json::Value& map) { return base::Error(MakeSDKError(map)); }

}  // namespace vik
