#include "datatransfer/singlefiletransfer/zel/parttransfer/stall_guard.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "datatransfer/singlefiletransfer/zel/parttransfer/errors.h"

namespace datatransfer::singlefiletransfer::zel::parttransfer {

namespace {

// One timer thread for the stall checks of every transfer in the process.
base::TimerQueue& stallTimers() {
  static auto* q = new base::TimerQueue();  // lives until the process ends
  return *q;
}

}  // namespace

struct stallGuard::state {
  mutable std::mutex mu;  // guards everything below but the atomic and the constants
  base::TimerQueue::TimerId timer = 0;
  bool done = false;
  // The latest moves, oldest first: the fewest that together make up the limit (all of
  // them while they do not), with their sum.
  std::deque<std::pair<TimePoint, int64_t>> recent;
  int64_t recentSum = 0;
  int64_t movedInWindow = 0;  // at the stall
  std::atomic<bool> stalled{false};
  base::Context::CancelFunc cancel;
  int64_t limit = 0;
  std::chrono::nanoseconds window{0};
  TimePoint start;
  const base::Clock* clock = nullptr;
  base::TimerQueue* timers = nullptr;

  void moved(int64_t n, TimePoint at) {
    std::lock_guard lock(mu);
    recent.emplace_back(at, n);
    recentSum += n;
    while (recent.size() > 1 && recentSum - recent.front().second >= limit) {
      recentSum -= recent.front().second;
      recent.pop_front();
    }
  }
  // The moment the window runs short of the limit unless more bytes move: one window after
  // the oldest of the moves that make it up, or after the start while they do not.
  TimePoint due() const {  // with mu held
    return recentSum >= limit ? recent.front().first + window : start + window;
  }
};

stallGuard::stallGuard(const base::Context& parent, int64_t limit, std::chrono::nanoseconds window)
    : stallGuard(parent, limit, window, base::RealClock(), stallTimers()) {}

stallGuard::stallGuard(const base::Context& parent, int64_t limit, std::chrono::nanoseconds window,
                       const base::Clock& clock, base::TimerQueue& timers)
    : s_(std::make_shared<state>()) {
  auto [ctx, cancel] = base::Context::WithCancel(parent);
  ctx_ = ctx;
  s_->cancel = cancel;
  s_->limit = limit;
  s_->window = window;
  s_->clock = &clock;
  s_->timers = &timers;
  s_->start = clock.SteadyNow();
  if (window.count() > 0 && limit > 0) {
    std::lock_guard lock(s_->mu);
    arm(s_, s_->start + window);
  }
}

stallGuard::~stallGuard() {
  std::lock_guard lock(s_->mu);
  s_->done = true;
  s_->timers->Cancel(s_->timer);
}

std::function<void(int64_t)> stallGuard::Counter() const {
  return [s = s_](int64_t n) { s->moved(n, s->clock->SteadyNow()); };
}

bool stallGuard::Stalled() const { return s_->stalled.load(); }

base::Error stallGuard::StallError() const {
  std::lock_guard lock(s_->mu);
  return base::Wrapf(
      ErrNetworkFailed, "{} bytes moved in the last {} ms, fewer than {}", s_->movedInWindow,
      std::chrono::duration_cast<std::chrono::milliseconds>(s_->window).count(), s_->limit);
}

void stallGuard::arm(const std::shared_ptr<state>& s, TimePoint when) {
  std::weak_ptr<state> weak = s;
  s->timer = s->timers->Schedule(when, [weak] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    if (s->done) return;
    const TimePoint now = s->clock->SteadyNow();
    if (const TimePoint due = s->due(); due > now) {
      arm(s, due);
      return;
    }
    s->movedInWindow = 0;
    for (const auto& [at, n] : s->recent) {
      if (at > now - s->window) s->movedInWindow += n;
    }
    s->stalled = true;
    s->cancel();
  });
}

}  // namespace datatransfer::singlefiletransfer::zel::parttransfer
