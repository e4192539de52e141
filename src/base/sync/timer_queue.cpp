#include "base/sync/timer_queue.h"

namespace base {

TimerQueue::TimerQueue(NowFunc now)
    : now_(now ? std::move(now) : NowFunc([] { return std::chrono::steady_clock::now(); })),
      thread_([this](std::stop_token stop) { run(stop); }) {}

TimerQueue::~TimerQueue() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

TimerQueue::TimerId TimerQueue::Schedule(TimePoint when, Callback callback) {
  std::lock_guard lock(mu_);
  const TimerId id = ++next_id_;
  timers_.emplace(std::make_pair(when, id), std::move(callback));
  due_.emplace(id, when);
  signalled_ = true;
  cv_.notify_all();
  return id;
}

TimerQueue::TimerId TimerQueue::ScheduleAfter(std::chrono::nanoseconds delay, Callback callback) {
  return Schedule(now_() + std::chrono::duration_cast<TimePoint::duration>(delay),
                  std::move(callback));
}

bool TimerQueue::Cancel(TimerId id) {
  Callback dropped;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  auto it = due_.find(id);
  if (it == due_.end()) return false;
  auto timer = timers_.find({it->second, id});
  dropped = std::move(timer->second);
  timers_.erase(timer);
  due_.erase(it);
  signalled_ = true;
  cv_.notify_all();
  return true;
}

void TimerQueue::Wake() {
  std::lock_guard lock(mu_);
  signalled_ = true;
  cv_.notify_all();
}

size_t TimerQueue::Pending() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

void TimerQueue::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    signalled_ = false;
    if (timers_.empty()) {
      cv_.wait(lock, stop, [&] { return signalled_; });
      continue;
    }
    auto first = timers_.begin();
    const TimePoint now = now_();
    if (first->first.first > now) {
      // Waits in real time for the distance on the queue's clock; a fake clock that does not
      // move in between makes this a harmless re-check, and Wake() cuts it short.
      cv_.wait_for(lock, stop, first->first.first - now, [&] { return signalled_; });
      continue;
    }
    Callback callback = std::move(first->second);
    due_.erase(first->first.second);
    timers_.erase(first);
    lock.unlock();
    try {
      callback();
    } catch (...) {
      // A thread entry keeps running whatever a callback throws; the callback owns its errors.
    }
    callback = nullptr;  // release what it captured before taking the lock again
    lock.lock();
  }
}

}  // namespace base
