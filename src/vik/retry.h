// The small decisions of the retry loop around every REST operation: whether attempt n may run,
// how long to wait before it, and whether a failure is worth another attempt.
//
// The settings come from the runtime-option map: "retry" is a map with "retryable" (boolean)
// and "maxAttempts" (integer), "backoff" a map with "policy" (text) and "period" (integer
// seconds). Integers are those made from C++ integers; a number read from JSON text does not
// count as one.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error/error.h"
#include "base/json/value.h"

namespace vik {

// Attempt 0 always runs; attempt n > 0 runs when "retryable" is true and "maxAttempts" is at
// least n, so maxAttempts m gives m + 1 attempts. An absent n counts as 0.
bool AllowRetry(const base::json::Value& retry, std::optional<int64_t> n);

// Seconds to wait before attempt n: period p times a random integer r with 0 <= r < 2^n - 1
// when "policy" is a text other than "no" (the empty text included) and "period" is a non-zero
// integer; otherwise 0. Callers ask for n from 1 to 62; a larger n is taken as 62 and n <= 0
// gives 0.
int64_t GetBackoffTime(const base::json::Value& backoff, std::optional<int64_t> n);

// Reseeds the process-wide random source of GetBackoffTime, for reproducible tests. It is
// seeded from the system's random device at start-up.
void SetBackoffRandomSeed(uint64_t seed);

// No error: false. An SDKError: true exactly when its StatusCode is 500 or more. Any other
// error (transport, time limit, read and decode failures): true.
bool Retryable(const base::Error& err);

// Blocks the calling thread for that many seconds; absent or not positive: returns at once.
void Sleep(std::optional<int64_t> seconds);

}  // namespace vik
