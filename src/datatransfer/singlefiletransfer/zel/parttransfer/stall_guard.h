// The low-speed rule of one part exchange: a guard that gives the exchange up once too few
// bytes have moved in the last window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/timer_queue.h"
#include "base/time/clock.h"

namespace datatransfer::singlefiletransfer::zel::parttransfer {

// Gives up an exchange that moves too few bytes: once fewer than `limit` bytes have moved in
// the last `window` (and the exchange is at least that old), it cancels the context the
// exchange runs under. The HTTP layer reports the bytes as they move (Counter), so a link that
// still moves is never taken for a stalled one, and a stall is noticed one window after the
// bytes that last made up the limit, however the windows fall.
class stallGuard {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // On the real clock, checked on the one timer thread that serves the stall checks of every
  // transfer in the process. A window or limit of 0 or less switches the rule off.
  stallGuard(const base::Context& parent, int64_t limit, std::chrono::nanoseconds window);
  // On `clock`, checked on `timers`, whose clock it must be; both outlive the guard and every
  // Counter it gave.
  stallGuard(const base::Context& parent, int64_t limit, std::chrono::nanoseconds window,
             const base::Clock& clock, base::TimerQueue& timers);
  ~stallGuard();
  stallGuard(const stallGuard&) = delete;
  stallGuard& operator=(const stallGuard&) = delete;

  const base::Context& ctx() const { return ctx_; }
  // What the exchange reports its moved bytes to; it may outlive the guard.
  std::function<void(int64_t)> Counter() const;
  bool Stalled() const;
  base::Error StallError() const;

 private:
  struct state;
  static void arm(const std::shared_ptr<state>& s, TimePoint when);  // with s->mu held

  std::shared_ptr<state> s_;
  base::Context ctx_;
};

}  // namespace datatransfer::singlefiletransfer::zel::parttransfer
