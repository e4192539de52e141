// The retry policy of one export call to the collector: which gRPC failures are tried again,
// how long to wait between attempts (exponential backoff with jitter, or the delay the server
// asks for in a RetryInfo detail, whichever is longer), and when to give up. The span and the
// metric connections share the loop and differ in their texts and in how a wait ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "ksvotlp/otlptrace/otlpconfig/otlpconfig.h"

namespace ksvotlp::otlptrace::retry {

using Config = otlpconfig::RetryConfig;
inline const Config DefaultConfig{};

// gRPC status codes this policy names.
enum Code : int {
  OK = 0,
  Canceled = 1,
  Unknown = 2,
  DeadlineExceeded = 4,
  ResourceExhausted = 8,
  Aborted = 10,
  OutOfRange = 11,
  Unavailable = 14,
  DataLoss = 15,
};

// A failed call as the server answered it: the status code, its message and the delay of the
// first RetryInfo detail of the trailing status details (zero when there is none).
class StatusError final : public base::ErrorImpl {
 public:
  StatusError(int code, std::string message, std::chrono::nanoseconds retryDelay)
      : code_(code), message_(std::move(message)), retryDelay_(retryDelay) {}
  std::string Text() const override;
  int Code() const { return code_; }
  const std::string& Message() const { return message_; }
  std::chrono::nanoseconds RetryDelay() const { return retryDelay_; }

 private:
  int code_;
  std::string message_;
  std::chrono::nanoseconds retryDelay_;
};

// A StatusError from a call's status; `details` is the serialised google.rpc.Status of the
// trailing "grpc-status-details-bin" (empty when absent; undecodable details are ignored).
base::Error NewStatusError(int code, std::string message, std::string_view details);

// The status code of an error: OK for no error, Unknown for an error that carries no status.
int StatusCode(const base::Error& err);
// The RetryInfo delay an error carries; zero when none.
std::chrono::nanoseconds ThrottleDelay(const base::Error& err);
// The transient codes that are tried again.
bool Retryable(int code);

// Whether an error may be retried, and the server's throttle delay.
using EvaluateFunc = std::function<std::pair<bool, std::chrono::nanoseconds>(const base::Error&)>;
// The evaluation of both connections: retryable codes with their RetryInfo delay.
std::pair<bool, std::chrono::nanoseconds> Evaluate(const base::Error& err);

// Uniform whole number in [lo, hi], both ends included.
using RandomFunc = std::function<int64_t(int64_t lo, int64_t hi)>;
// A process-wide generator.
int64_t ProcessRandom(int64_t lo, int64_t hi);

// Exponential backoff: randomisation factor 0.5, multiplier 1.5. Made and reset when a
// request begins; its elapsed time counts from then.
class Backoff {
 public:
  static constexpr std::chrono::nanoseconds Stop{-1};

  Backoff(const Config& cfg, const base::Clock& clock, RandomFunc random);
  // The next delay, or Stop when waiting it would pass the largest elapsed time.
  std::chrono::nanoseconds NextBackOff();
  std::chrono::nanoseconds Elapsed() const;

 private:
  const Config cfg_;
  const base::Clock& clock_;
  const RandomFunc random_;
  std::chrono::nanoseconds current_;
  base::Clock::SteadyTime start_;
};

using Request = std::function<base::Error(const base::Context&)>;
// Waits `delay`; no error when it passed, else why the wait ended (`last` is the error of the
// attempt before it).
using WaitFunc = std::function<base::Error(const base::Context&, std::chrono::nanoseconds delay,
                                           const base::Error& last)>;

// Wait of the span connection: the context's error when it ends first; a timer that fired
// together with the end of the context counts as a completed wait.
base::Error Wait(const base::Context& ctx, std::chrono::nanoseconds delay);

// What differs between the span and the metric forms.
struct Policy {
  Config cfg = DefaultConfig;
  EvaluateFunc evaluate = Evaluate;
  WaitFunc wait;  // empty: Wait
  std::string_view elapsedText = "max retry time elapsed";
  std::string_view throttleText = "max retry time would elapse";
  const base::Clock* clock = nullptr;  // none: the real clock
  RandomFunc random;                   // empty: ProcessRandom
};

// Runs `request` until it succeeds, fails for good, the policy gives up or the context ends.
// With retry disabled, one attempt.
base::Error Run(const Policy& policy, const base::Context& ctx, const Request& request);

using RequestFunc = std::function<base::Error(const base::Context&, const Request&)>;
// The span form's runner, keeping no state across requests.
RequestFunc RequestFuncOf(Policy policy);

}  // namespace ksvotlp::otlptrace::retry
