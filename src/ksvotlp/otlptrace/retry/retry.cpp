/*
 * Repeats one call until it succeeds or a reason to stop turns up, with Run as the loop that ties
 * the rest together. NewStatusError decodes the server's requested delay once, when the error is
 * made, so Evaluate later only reads it back with the code. Run then draws a delay from its own
 * Backoff, lets a throttle at least as long replace it, and waits before calling again. The
 * default random generator is shared by concurrent runs behind a mutex.
 */
#include "ksvotlp/otlptrace/retry/retry.h"

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <random>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace ksvotlp::otlptrace::retry {

namespace {

// Indexed by the numeric status code, so the order must follow the gRPC numbering: entry 8 is
// ResourceExhausted.
constexpr std::array<std::string_view, 17> codeNames = {
    "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

std::chrono::nanoseconds firstRetryDelay(std::string_view details) {
  if (details.empty()) return {};
  google::rpc::Status status;
  if (!status.ParseFromArray(details.data(), static_cast<int>(details.size()))) return {};
  for (const auto& any : status.details()) {
    if (!any.Is<google::rpc::RetryInfo>()) continue;
    google::rpc::RetryInfo info;
    // A RetryInfo that cannot be unpacked ends the search with zero; later details are not tried.
    if (!any.UnpackTo(&info)) return {};
    return std::chrono::seconds(info.retry_delay().seconds()) +
           std::chrono::nanoseconds(info.retry_delay().nanos());
  }
  return {};
}

}  // namespace

std::string StatusError::Text() const {
  std::string name = code_ >= 0 && code_ < static_cast<int>(codeNames.size())
                         ? std::string(codeNames[code_])
                         : fmt::format("Code({})", code_);
  return fmt::format("rpc error: code = {} desc = {}", name, message_);
}

base::Error NewStatusError(int code, std::string message, std::string_view details) {
  return base::MakeError<StatusError>(code, std::move(message), firstRetryDelay(details));
}

int StatusCode(const base::Error& err) {
  if (!err) return OK;
  // A StatusError is found beneath added context too, so wrapping an error does not change whether
  // it is retried.
  const auto* status = base::As<StatusError>(err);
  return status ? status->Code() : Unknown;
}

std::chrono::nanoseconds ThrottleDelay(const base::Error& err) {
  const auto* status = base::As<StatusError>(err);
  return status ? status->RetryDelay() : std::chrono::nanoseconds{};
}

bool Retryable(int code) {
  switch (code) {
    case Canceled:
    case DeadlineExceeded:
    case ResourceExhausted:
    case Aborted:
    case OutOfRange:
    case Unavailable:
    case DataLoss:
      return true;
    default:
      return false;
  }
}

std::pair<bool, std::chrono::nanoseconds> Evaluate(const base::Error& err) {
  if (!Retryable(StatusCode(err))) return {false, {}};
  return {true, ThrottleDelay(err)};
}

int64_t ProcessRandom(int64_t lo, int64_t hi) {
  static std::mutex mu;  // guards gen
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int64_t>(lo, hi)(gen);
}

Backoff::Backoff(const Config& cfg, const base::Clock& clock, RandomFunc random)
    : cfg_(cfg),
      clock_(clock),
      random_(random ? std::move(random) : RandomFunc(&ProcessRandom)),
      current_(cfg.InitialInterval),
      start_(clock.SteadyNow()) {}

std::chrono::nanoseconds Backoff::Elapsed() const { return clock_.SteadyNow() - start_; }

std::chrono::nanoseconds Backoff::NextBackOff() {
  const auto elapsed = Elapsed();
  const int64_t cur = current_.count();
  // Jitter spans half the interval either way: at 5 s the draw lies between 2.5 s and 7.5 s.
  const auto delay = std::chrono::nanoseconds(random_(cur - cur / 2, cur + cur / 2));
  const std::chrono::nanoseconds maxInterval = cfg_.MaxInterval;
  // Comparing with the cap divided by 1.5 tests the growth before doing it: with a 30 s cap, an
  // interval of 20 s or more becomes 30 s.
  if (static_cast<double>(cur) >= static_cast<double>(maxInterval.count()) / 1.5) {
    current_ = maxInterval;
  } else {
    current_ = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(cur) * 1.5));
  }
  // A zero MaxElapsedTime means no limit. Otherwise the coming wait counts too: 35.625 s elapsed
  // plus a 25.3125 s delay passes 60 s and gives Stop.
  if (cfg_.MaxElapsedTime.count() != 0 && elapsed + delay > cfg_.MaxElapsedTime) return Stop;
  return delay;
}

base::Error Wait(const base::Context& ctx, std::chrono::nanoseconds delay) {
  const auto until = base::Context::Clock::now() + delay;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  (void)ctx.WaitUntil(cv, lock, until, [] { return false; });  // only time or the context end it
  if (base::Context::Clock::now() >= until) return {};
  return ctx.Err();
}

base::Error Run(const Policy& policy, const base::Context& ctx, const Request& request) {
  if (!policy.cfg.Enabled) return request(ctx);
  Backoff backoff(policy.cfg, policy.clock ? *policy.clock : base::RealClock(), policy.random);
  for (;;) {
    base::Error err = request(ctx);
    if (!err || StatusCode(err) == OK) return {};
    auto [retryable, throttle] = policy.evaluate(err);
    if (!retryable) return err;
    const auto delay = backoff.NextBackOff();
    if (delay == Backoff::Stop) return base::Wrap(err, std::string(policy.elapsedText));
    auto wait = delay;
    // The drawn delay is a lower bound: a 20 s throttle replaces 7.5 s, a 5 s one would not. The
    // limit is checked again because NextBackOff weighed only its own delay.
    if (throttle.count() > 0 && delay <= throttle) {
      if (policy.cfg.MaxElapsedTime.count() != 0 &&
          backoff.Elapsed() + throttle > policy.cfg.MaxElapsedTime) {
        return base::Wrap(err, std::string(policy.throttleText));
      }
      wait = throttle;
    }
    // A wait error is returned as it stands, so the request's last error reaches the caller only
    // if policy.wait puts it in.
    base::Error waitErr = policy.wait ? policy.wait(ctx, wait, err) : Wait(ctx, wait);
    if (waitErr) return waitErr;
  }
}

RequestFunc RequestFuncOf(Policy policy) {
  // The policy is moved in, but its clock pointer and text views still refer to storage elsewhere,
  // which must outlive the returned function.
  return [policy = std::move(policy)](const base::Context& ctx, const Request& request) {
    return Run(policy, ctx, request);
  };
}

}  // namespace ksvotlp::otlptrace::retry
