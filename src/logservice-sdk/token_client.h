// The log-service client for temporary credentials: it wraps a plain Client and keeps its
// access key, secret and security token fresh, from a token function the caller supplies. A
// refresh thread fetches new credentials ahead of their expiry (halfway through a long
// validity, later for short ones); an operation refused with HTTP 401 fetches at once and is
// tried again, three attempts in all. Fetches closer together than a second are refused, and
// after failures each fetch first waits 1 s, 2 s, 4 s ... up to 60 s.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error/error.h"
#include "base/time/clock.h"
#include "logservice-sdk/client.h"
#include "logservice-sdk/diag_logger.h"

namespace logservicesdk {

namespace detail {
// The error of an operation's results, whatever their form.
inline const base::Error& errorOf(const base::Error& err) { return err; }
template <typename T>
base::Error errorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}
template <typename T>
const base::Error& errorOf(const Decoded<T>& r) {
  return r.err;
}
// Empty results and no error.
template <typename R>
struct emptyResult {
  static R make() { return R{}; }
};
template <typename T>
struct emptyResult<base::Result<T>> {
  static base::Result<T> make() { return T{}; }
};
}  // namespace detail

inline const base::Error errSTSFetchHighFrequency =
    base::NewError("sts token fetch frequency is too high");

// A signal that can be closed once; waiters wake when it is.
class Signal {
 public:
  void Close();
  bool Closed() const;
  // Waits up to `d`; true when the signal was closed (or `stop` fired) first.
  bool WaitFor(std::chrono::nanoseconds d, std::stop_token stop = {}) const;

 private:
  mutable std::mutex mu_;  // guards closed_
  mutable std::condition_variable_any cv_;
  bool closed_ = false;
};
using SignalPtr = std::shared_ptr<Signal>;

// One set of temporary credentials.
struct STSToken {
  std::string AccessKeyID;
  std::string AccessKeySecret;
  std::string SecurityToken;
  std::chrono::system_clock::time_point Expiration;
};
// The caller's token function: may block and may run on several threads at once.
using UpdateTokenFunction = std::function<base::Result<STSToken>()>;

// The token client's view of time and its diagnostics, replaceable in tests.
struct TokenClientHooks {
  const base::Clock* clock = nullptr;  // none: the real clock
  DiagLoggerPtr logger;                // none: the library's Logger()
  // Waits `d`, or until `shutdown` (may be null) is closed or `stop` fires; true when either
  // ended the wait. Default: a real wait.
  std::function<bool(std::chrono::nanoseconds d, const Signal* shutdown, std::stop_token stop)>
      wait;
};

class TokenAutoUpdateClient final : public ClientInterface {
 public:
  // Use CreateTokenAutoUpdateClient. `maxTryTimes` is the most attempts one operation makes.
  TokenAutoUpdateClient(ClientInterfacePtr logClient, SignalPtr shutdown,
                        UpdateTokenFunction tokenUpdateFunc,
                        std::chrono::system_clock::time_point nextExpire, TokenClientHooks hooks,
                        int maxTryTimes = 3);
  // Stops and joins the refresh thread.
  ~TokenAutoUpdateClient() override;
  TokenAutoUpdateClient(const TokenAutoUpdateClient&) = delete;
  TokenAutoUpdateClient& operator=(const TokenAutoUpdateClient&) = delete;

  // ClientInterface's operations (api/logservice-sdk/): each forwards to the wrapped client
  // through retried, but SetUserAgent, SetHTTPClient, ResetAccessKeyToken and SetRequestContext,
  // which pass straight on, and Close, which sets the close flag: the refresh thread ends after
  // its next fetch.
#include "logservice-sdk/operations/client_overrides.inc"

  // After a failed attempt: true when the failure was a 401 and fresh credentials were
  // fetched, so the attempt is worth repeating.
  bool processError(const base::Error& err);
  base::Error fetchSTSToken();

  // The wait the refresh thread takes before its next fetch, for credentials valid `r` longer.
  static std::chrono::nanoseconds refreshWait(std::chrono::nanoseconds r);

  // Runs `op` (one call of the wrapped client) until it succeeds, fails in a way other than a
  // refused token after which fresh credentials came, or has run maxTryTimes times; returns
  // the last attempt's results whole (base::Error, base::Result<T> or Decoded<T>). No attempt
  // at all (a limit of 0) gives empty results and no error.
  template <typename Op>
  auto retried(Op op) -> decltype(op()) {
    using R = decltype(op());
    std::optional<R> out;
    for (int i = 0; i < maxTryTimes_; ++i) {
      out.emplace(op());
      if (!processError(detail::errorOf(*out))) break;
    }
    if (!out) return detail::emptyResult<R>::make();
    return std::move(*out);
  }

 private:
  void flushSTSToken(std::stop_token stop);
  bool wait(std::chrono::nanoseconds d, const Signal* shutdown, std::stop_token stop);

  const ClientInterfacePtr logClient_;
  const SignalPtr shutdown_;
  std::atomic<bool> closeFlag_{false};
  const UpdateTokenFunction tokenUpdateFunc_;
  const int maxTryTimes_;
  const std::chrono::nanoseconds waitIntervalMin_ = std::chrono::seconds(1);
  const std::chrono::nanoseconds waitIntervalMax_ = std::chrono::seconds(60);
  const std::chrono::nanoseconds updateTokenIntervalMin_ = std::chrono::seconds(1);
  const TokenClientHooks hooks_;
  const base::Clock& clock_;
  const DiagLoggerPtr& logger() const { return hooks_.logger ? hooks_.logger : Logger(); }

  std::mutex lock_;  // guards nextExpire_, lastFetch_, lastRetryFailCount_, lastRetryInterval_
  std::chrono::system_clock::time_point nextExpire_;
  std::optional<base::Clock::SteadyTime> lastFetch_;
  int lastRetryFailCount_ = 0;
  std::chrono::nanoseconds lastRetryInterval_{0};

  std::jthread refresher_;  // last: stopped and joined before the members it uses go
};

// Calls `tokenUpdateFunc` once (its failure is returned as it is, and no client is made), builds
// a plain client with `endpoint` and those credentials, and starts the refresh thread, which
// ends when `shutdown` is closed.
base::Result<std::shared_ptr<TokenAutoUpdateClient>> CreateTokenAutoUpdateClient(
    std::string endpoint, UpdateTokenFunction tokenUpdateFunc, SignalPtr shutdown,
    TokenClientHooks hooks = {});

}  // namespace logservicesdk
