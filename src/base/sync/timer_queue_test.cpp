/*
 * Tests the timer queue mostly on a fake clock, so that due times are reached only when a test
 * moves it. Callbacks run on the queue's thread and append their names to a log; the test thread
 * waits for the log to reach a given length and compares the order. The last test uses the real
 * clock and checks what destruction does to a pending timer.
 */
#include "base/sync/timer_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/time/clock.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// A fake-clock timer queue and a log of the callbacks that ran.
class TimerQueueTest : public testing::Test {
 protected:
  TimerQueue::TimerId at(std::chrono::nanoseconds fromStart, std::string name) {
    return queue_.Schedule(start_ + fromStart, [this, name] { record(name); });
  }
  void advance(std::chrono::nanoseconds d) {
    // The clock moves before the wake-up; the other way round, the thread could read the old time
    // and go back to waiting.
    clock_.Advance(d);
    queue_.Wake();
  }
  void record(const std::string& name) {
    std::lock_guard lock(mu_);
    ran_.push_back(name);
    cv_.notify_all();
  }
  // Waits until `n` callbacks have run; returns their names.
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return ran_.size() >= n; })) << ran_.size();
    return ran_;
  }

  FakeClock clock_;
  const TimerQueue::TimePoint start_ = clock_.SteadyNow();
  std::mutex mu_;  // guards ran_
  std::condition_variable cv_;
  std::vector<std::string> ran_;
  // Its thread uses the clock, the mutex and the log above, so it has to be joined before they are
  // destroyed.
  TimerQueue queue_{[this] { return clock_.SteadyNow(); }};  // last: stopped first
};

TEST_F(TimerQueueTest, RunsInDueOrderTiesInSchedulingOrder) {
  at(30s, "30");
  at(10s, "10a");
  at(20s, "20");
  at(10s, "10b");
  at(-1s, "past");
  EXPECT_EQ(waitFor(1), std::vector<std::string>{"past"});
  advance(30s);
  EXPECT_EQ(waitFor(5), (std::vector<std::string>{"past", "10a", "10b", "20", "30"}));
  // A timer leaves the queue before its callback starts, so the count is already settled once the
  // last name is logged.
  EXPECT_EQ(queue_.Pending(), 0u);
}

TEST_F(TimerQueueTest, WaitsForItsDueTime) {
  at(10s, "late");
  at(5s, "early");
  advance(5s);
  EXPECT_EQ(waitFor(1), std::vector<std::string>{"early"});
  // "late" is not due on the queue's clock, whatever the real time.
  EXPECT_EQ(queue_.Pending(), 1u);
  advance(5s);
  EXPECT_EQ(waitFor(2), (std::vector<std::string>{"early", "late"}));
}

TEST_F(TimerQueueTest, CancelTellsWhetherTheTimerWasStillPending) {
  const auto cancelled = at(1s, "cancelled");
  const auto ran = at(2s, "ran");
  EXPECT_TRUE(queue_.Cancel(cancelled));
  EXPECT_FALSE(queue_.Cancel(cancelled));
  // Ids count up from 1, so this one was never handed out.
  EXPECT_FALSE(queue_.Cancel(12345));
  advance(2s);
  EXPECT_EQ(waitFor(1), std::vector<std::string>{"ran"});
  EXPECT_FALSE(queue_.Cancel(ran));
}

TEST_F(TimerQueueTest, CallbacksMayUseTheQueueAndMayThrow) {
  queue_.Schedule(start_, [this] { throw std::runtime_error("boom"); });
  TimerQueue::TimerId self = 0;
  std::mutex idMu;
  {
    // The timer is due at once and may start before Schedule returns; holding idMu makes the
    // callback wait until `self` is assigned.
    std::lock_guard lock(idMu);
    self = queue_.Schedule(start_, [&, this] {
      {
        std::lock_guard l(idMu);
        EXPECT_FALSE(queue_.Cancel(self));  // running: no longer pending
      }
      // Already due, yet it runs after "outer" is recorded, because the one thread must first
      // return from this callback.
      queue_.Schedule(start_, [this] { record("nested"); });
      record("outer");
    });
  }
  EXPECT_EQ(waitFor(2), (std::vector<std::string>{"outer", "nested"}));
}

TEST(TimerQueue, RealClockAndPendingTimersDroppedOnDestruction) {
  auto token = std::make_shared<int>(0);
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  {
    TimerQueue queue;
    queue.ScheduleAfter(1ms, [&] {
      std::lock_guard lock(mu);
      fired = true;
      cv.notify_all();
    });
    queue.ScheduleAfter(1h, [token] { *token = 1; });
    // Declared after `queue`, so mu is released before the queue's destructor joins a thread whose
    // callback may need it.
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return fired; }));
  }
  EXPECT_EQ(*token, 0);
  EXPECT_EQ(token.use_count(), 1);  // the dropped callback released what it held
}

}  // namespace
}  // namespace base
