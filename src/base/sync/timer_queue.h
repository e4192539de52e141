// One thread that runs many timers in the order they fall due.
//
// Callbacks run on the queue's own thread, one at a time and without the queue's lock held,
// so a callback may schedule or cancel timers; a slow callback delays the timers behind it.
// Destroying the queue stops and joins its thread; timers still pending then never run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace base {

class TimerQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Callback = std::function<void()>;
  using TimerId = uint64_t;  // never 0
  using NowFunc = std::function<TimePoint()>;

  // `now` is the clock the due times are read against (steady_clock::now when empty). With a
  // fake clock, call Wake() after moving it so that the thread looks at the timers again.
  explicit TimerQueue(NowFunc now = {});
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs `callback` once `when` has come (at once when it already has). Timers due at the
  // same time run in the order they were scheduled.
  TimerId Schedule(TimePoint when, Callback callback);
  TimerId ScheduleAfter(std::chrono::nanoseconds delay, Callback callback);
  // True when the timer was still pending: it will not run. False when it has run, is running
  // now (Cancel does not wait for it) or was never scheduled.
  bool Cancel(TimerId id);
  // Makes the thread read the clock again (after a fake clock moved).
  void Wake();
  // Timers scheduled and not yet started.
  size_t Pending() const;

 private:
  void run(std::stop_token stop);

  NowFunc now_;
  // Guards timers_, due_, next_id_ and signalled_; cv_ tells the thread that they changed.
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  // Pending timers in due order; the id breaks ties in scheduling order.
  std::map<std::pair<TimePoint, TimerId>, Callback> timers_;
  std::unordered_map<TimerId, TimePoint> due_;  // id -> due time, for Cancel
  TimerId next_id_ = 0;
  bool signalled_ = false;
  // Last member: started after, and stopped before, everything it uses.
  std::jthread thread_;
};

}  // namespace base
