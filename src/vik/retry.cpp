/*
 * Turns loosely typed option values into retry decisions. A setting of the wrong type raises no
 * error: it refuses the retry or gives a wait of 0. The one piece of shared state is a random
 * engine, which GetBackoffTime draws from and SetBackoffRandomSeed reseeds under the same mutex.
 */
#include "vik/retry.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "vik/sdk_error.h"

namespace vik {

namespace {

// The backoff's random source, shared by every thread; the mutex guards the engine.
struct BackoffRandom {
  std::mutex mu;
  std::mt19937_64 engine{std::random_device{}()};

  int64_t Below(int64_t bound) {  // uniform in [0, bound); bound >= 1
    std::lock_guard lock(mu);
    return std::uniform_int_distribution<int64_t>(0, bound - 1)(engine);
  }
};

BackoffRandom& backoffRandom() {
  // Built on first use; C++ runs this initialisation once even when several threads arrive
  // together.
  static BackoffRandom random;
  return random;
}

// An integer made from a C++ integer; Uint values beyond int64 are clamped.
std::optional<int64_t> integerOf(const base::json::Value* v) {
  if (v == nullptr || !v->IsInteger()) return std::nullopt;
  if (auto i = v->AsInt64()) return i;
  return std::numeric_limits<int64_t>::max();
}

}  // namespace

bool AllowRetry(const base::json::Value& retry, std::optional<int64_t> n) {
  const int64_t attempt = n.value_or(0);
  if (attempt == 0) return true;
  if (!retry.IsObject()) return false;
  const base::json::Value* retryable = retry.Find("retryable");
  if (retryable == nullptr || !retryable->IsBool() || !retryable->AsBool()) return false;
  auto maxAttempts = integerOf(retry.Find("maxAttempts"));
  return maxAttempts && *maxAttempts >= attempt;
}

int64_t GetBackoffTime(const base::json::Value& backoff, std::optional<int64_t> n) {
  if (!backoff.IsObject()) return 0;
  const base::json::Value* policy = backoff.Find("policy");
  if (policy == nullptr || !policy->IsString() || policy->text() == "no") return 0;
  auto period = integerOf(backoff.Find("period"));
  if (!period || *period == 0) return 0;

  int64_t attempt = n.value_or(0);
  if (attempt <= 0) return 0;
  // 1 << 62 still fits in int64_t, while 1 << 63 would not.
  if (attempt > 62) attempt = 62;
  // For attempt 2 the bound is 3, so r is 0, 1 or 2 and a period of 3 waits 0, 3 or 6 seconds.
  // Attempt 1 has bound 1 and so waits 0.
  const int64_t r = backoffRandom().Below((int64_t{1} << attempt) - 1);
  int64_t wait = 0;
  if (__builtin_mul_overflow(*period, r, &wait)) {
    // r is never negative, so the sign of the period alone tells which limit was passed.
    return *period > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return wait;
}

void SetBackoffRandomSeed(uint64_t seed) {
  BackoffRandom& random = backoffRandom();
  std::lock_guard lock(random.mu);
  random.engine.seed(seed);
}

bool Retryable(const base::Error& err) {
  if (!err) return false;
  // An SDKError inside a wrapping error is found as well, so wrapping a 404 does not make it
  // retryable.
  if (const SDKError* sdk = base::As<SDKError>(err)) {
    return sdk->StatusCode && *sdk->StatusCode >= 500;
  }
  return true;
}

void Sleep(std::optional<int64_t> seconds) {
  if (seconds.value_or(0) <= 0) return;
  std::this_thread::sleep_for(std::chrono::seconds(*seconds));
}

}  // namespace vik
