// Moving a fake clock under a timer queue that reads it, and waiting for the timers that fell
// due.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/sync/timer_queue.h"
#include "base/time/clock.h"

namespace testsupport {

// Moves `clock` by `d` and waits until every timer of `timers` due by then has run (false when
// that takes beyond `timeout`): a marker scheduled for the new time runs after them, the queue
// running its timers in due order and one at a time. A timer that such a callback schedules
// for a later time has not run.
inline bool AdvanceAndRunDue(base::FakeClock& clock, base::TimerQueue& timers,
                             std::chrono::nanoseconds d,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  clock.Advance(d);
  struct marker {
    std::mutex mu;  // guards ran
    std::condition_variable cv;
    bool ran = false;
  };
  auto m = std::make_shared<marker>();  // the marker may run after a timed-out wait
  timers.Schedule(clock.SteadyNow(), [m] {
    std::lock_guard lock(m->mu);
    m->ran = true;
    m->cv.notify_all();
  });
  timers.Wake();
  std::unique_lock lock(m->mu);
  return m->cv.wait_for(lock, timeout, [&] { return m->ran; });
}

}  // namespace testsupport
