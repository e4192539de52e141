/*
 * Replaces expiring credentials from two sides: a background loop that sleeps until a refresh is
 * due, and operations that report a refused token through processError. Both end in fetchSTSToken
 * and share the expiry, the last fetch time and the failure backoff under lock_. That lock is not
 * held while waiting, calling the token function or updating the wrapped client. A successful
 * fetch stores the new expiry, from which the loop works out its next sleep.
 */
#include "logservice-sdk/token_client.h"

#include "base/time/time.h"
#include "logservice-sdk/diag_logger.h"

namespace logservicesdk {

using std::chrono::nanoseconds;

void Signal::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool Signal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Signal::WaitFor(nanoseconds d, std::stop_token stop) const {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping and after each wakeup, so a signal closed earlier
  // returns at once and a spurious wakeup does not end the wait.
  cv_.wait_for(lock, stop, d, [&] { return closed_; });
  return closed_ || stop.stop_requested();
}

TokenAutoUpdateClient::TokenAutoUpdateClient(ClientInterfacePtr logClient, SignalPtr shutdown,
                                             UpdateTokenFunction tokenUpdateFunc,
                                             std::chrono::system_clock::time_point nextExpire,
                                             TokenClientHooks hooks, int maxTryTimes)
    : logClient_(std::move(logClient)),
      shutdown_(std::move(shutdown)),
      tokenUpdateFunc_(std::move(tokenUpdateFunc)),
      maxTryTimes_(maxTryTimes),
      hooks_(std::move(hooks)),
      clock_(hooks_.clock ? *hooks_.clock : base::RealClock()),
      nextExpire_(nextExpire) {
  // Started in the body, once all the members that the thread reads have been set.
  refresher_ = std::jthread([this](std::stop_token stop) { flushSTSToken(stop); });
}

TokenAutoUpdateClient::~TokenAutoUpdateClient() {
  // Ends the loop's default sleep at once. A fetch already under way is not interrupted, so the
  // join lasts until its backoff and token function are done.
  refresher_.request_stop();
  if (refresher_.joinable()) refresher_.join();
}

bool TokenAutoUpdateClient::wait(nanoseconds d, const Signal* shutdown, std::stop_token stop) {
  if (hooks_.wait) return hooks_.wait(d, shutdown, stop);
  if (shutdown) return shutdown->WaitFor(d, stop);
  // Without a shutdown signal a local one stands in that nobody can close, so only the time or the
  // stop token ends the wait.
  Signal never;
  return never.WaitFor(d, stop);
}

nanoseconds TokenAutoUpdateClient::refreshWait(nanoseconds r) {
  using namespace std::chrono_literals;
  // Credentials already expired give a negative rest and also land here, so failing fetches are
  // spaced 30 s apart. Further on, 5 minutes give 3.5, 30 minutes give 18 and 2 hours give 1.
  if (r < 1min) return 30s;
  if (r < 10min) return r / 10 * 7;
  if (r < 1h) return r / 10 * 6;
  return r / 10 * 5;
}

void TokenAutoUpdateClient::flushSTSToken(std::stop_token stop) {
  for (;;) {
    nanoseconds r;
    {
      std::lock_guard lock(lock_);
      r = nextExpire_ - clock_.Now();
    }
    nanoseconds w = refreshWait(r);
    if (IsDebugLevelMatched(1)) {
      LogAt(logger(), "info", {"msg", "next fetch sleep interval : " + base::FormatDuration(w)});
    }
    if (wait(w, shutdown_.get(), stop)) {
      if (IsDebugLevelMatched(1)) {
        LogAt(logger(), "info", {"msg", "receive shutdown signal, exit flushSTSToken"});
      }
      return;
    }
    // A failure does not end the loop. The old expiry stays in place, and the next round computes
    // its wait from it.
    base::Error err = fetchSTSToken();
    if (IsDebugLevelMatched(1)) {
      LogAt(logger(), "info", {"msg", "fetch sts token done, error : " + fmt::format("{}", err)});
    }
    if (closeFlag_) {
      if (IsDebugLevelMatched(1)) {
        LogAt(logger(), "info", {"msg", "close flag is true, exit flushSTSToken"});
      }
      return;
    }
  }
}

base::Error TokenAutoUpdateClient::fetchSTSToken() {
  nanoseconds backOff{0};
  {
    auto now = clock_.SteadyNow();
    std::lock_guard lock(lock_);
    // Measured on the steady clock, so changes of the system time have no effect. The mark is set
    // before the outcome is known, so failed fetches count too.
    if (lastFetch_ && now - *lastFetch_ < updateTokenIntervalMin_) {
      return errSTSFetchHighFrequency;
    }
    lastFetch_ = now;
    if (lastRetryFailCount_ != 0) {
      // After the first failure, zero doubled is still zero and the minimum lifts it to 1 s. Later
      // 32 s doubles to 64 s and is cut to 60 s.
      lastRetryInterval_ *= 2;
      if (lastRetryInterval_ < waitIntervalMin_) lastRetryInterval_ = waitIntervalMin_;
      if (lastRetryInterval_ >= waitIntervalMax_) lastRetryInterval_ = waitIntervalMax_;
      backOff = lastRetryInterval_;
    }
  }
  // Not cut short by the shutdown: the fetch that follows belongs to an operation.
  if (backOff.count() > 0) (void)wait(backOff, nullptr, {});  // the wait's end needs no answer
  // Called without the lock, since it may block and the other threads need the shared state
  // meanwhile.
  auto token = tokenUpdateFunc_();
  if (!token) {
    {
      std::lock_guard lock(lock_);
      ++lastRetryFailCount_;
    }
    LogAt(logger(), "warn", {"msg", "fetch sts token error : " + token.error().Text()});
    return token.error();
  }
  {
    std::lock_guard lock(lock_);
    lastRetryFailCount_ = 0;
    lastRetryInterval_ = nanoseconds(0);
    nextExpire_ = token->Expiration;
  }
  logClient_->ResetAccessKeyToken(token->AccessKeyID, token->AccessKeySecret, token->SecurityToken);
  if (IsDebugLevelMatched(1)) {
    LogAt(logger(), "info", {"msg", "fetch sts token success id : " + token->AccessKeyID});
  }
  return {};
}

bool TokenAutoUpdateClient::processError(const base::Error& err) {
  if (!IsTokenError(err)) return false;
  base::Error fetch = fetchSTSToken();
  // Only a completed fetch justifies another attempt. If it was refused as too frequent or failed,
  // the caller of the operation gets the operation's own error.
  if (!fetch) return true;
  LogAt(logger(), "warn",
        {"msg", "operation error : ", err.Text(), "fetch sts token error : ", fetch.Text()});
  return false;
}

base::Error TokenAutoUpdateClient::Close() {
  closeFlag_ = true;
  return {};
}

base::Result<std::shared_ptr<TokenAutoUpdateClient>> CreateTokenAutoUpdateClient(
    std::string endpoint, UpdateTokenFunction tokenUpdateFunc, SignalPtr shutdown,
    TokenClientHooks hooks) {
  // Fetched before the client exists, so the refresh thread starts with a known expiry. This call
  // does not set lastFetch_, so it does not hold back a fetch within the first second.
  auto token = tokenUpdateFunc();
  if (!token) return base::Fail(token.error());
  auto plain = CreateNormalInterface(std::move(endpoint), token->AccessKeyID,
                                     token->AccessKeySecret, token->SecurityToken);
  return std::make_shared<TokenAutoUpdateClient>(std::move(plain), std::move(shutdown),
                                                 std::move(tokenUpdateFunc), token->Expiration,
                                                 std::move(hooks));
}

}  // namespace logservicesdk
