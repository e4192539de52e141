// The low-speed rule on a clock the test moves: the moment a guard gives its exchange up
// depends on when the bytes moved, never on how fast the machine runs the checks.
#include "datatransfer/singlefiletransfer/zel/parttransfer/stall_guard.h"

#include <gtest/gtest.h>

#include <vector>

#include "datatransfer/singlefiletransfer/zel/parttransfer/errors.h"
#include "support/timers.h"

namespace datatransfer::singlefiletransfer::zel::parttransfer {
namespace {

using namespace std::chrono_literals;

constexpr auto kWindow = 8s;
constexpr auto kStep = kWindow / 8;  // the test looks at the guard at every step
constexpr int64_t kLimit = 64;

struct Move {
  std::chrono::nanoseconds at;  // from the guard's start, a whole number of steps
  int64_t bytes;
};

struct StallCase {
  const char* name;
  std::vector<Move> moves;
  std::chrono::nanoseconds stalledAt;  // from the guard's start
  int64_t movedInWindow;               // what the error says moved in the last window
};

// Moves every `every` from `every` to `last`, `bytes` each.
std::vector<Move> drip(std::chrono::nanoseconds every, std::chrono::nanoseconds last,
                       int64_t bytes) {
  std::vector<Move> moves;
  for (auto at = every; at <= last; at += every) moves.push_back({at, bytes});
  return moves;
}

// Walks the clock from the guard's start in steps, the moves of `c` made as their times come
// (after the checks that fall due at the same time), and looks at the guard at every step.
void walk(const StallCase& c) {
  base::FakeClock clock;
  base::TimerQueue timers([&clock] { return clock.SteadyNow(); });
  stallGuard guard(base::Context::Background(), kLimit, kWindow, clock, timers);
  const auto counter = guard.Counter();
  size_t next = 0;
  for (auto at = kStep; at <= c.stalledAt; at += kStep) {
    ASSERT_TRUE(testsupport::AdvanceAndRunDue(clock, timers, kStep));
    const bool due = at >= c.stalledAt;
    ASSERT_EQ(guard.Stalled(), due) << "at " << at / 1ms << " ms";
    ASSERT_EQ(guard.ctx().Done(), due) << "at " << at / 1ms << " ms";
    if (due) break;
    for (; next < c.moves.size() && c.moves[next].at == at; ++next) {
      counter(c.moves[next].bytes);
    }
  }
  const base::Error err = guard.StallError();
  EXPECT_TRUE(base::Is(err, ErrNetworkFailed));
  EXPECT_EQ(err.Text(),
            fmt::format("{} bytes moved in the last 8000 ms, fewer than 64: ErrNetworkFailed",
                        c.movedInWindow));
}

// The guard gives up exactly one window after the oldest of the latest moves that together make
// up the limit (the start while none do): not before, and not at the end of the window after
// the one in which those bytes came, as windows counted from the start would.
TEST(StallGuardTest, AStallIsNoticedOneWindowAfterTheBytesThatLastMadeUpTheLimit) {
  const StallCase cases[] = {
      {"nothing moves", {}, kWindow, 0},
      {"a burst in the middle of the first window, then nothing",
       {{kWindow / 2, 600 * 1024}},
       kWindow * 3 / 2,
       0},
      {"half the limit every half window", drip(kWindow / 2, kWindow, kLimit / 2), kWindow,
       kLimit / 2},
      {"the limit every half window for four windows", drip(kWindow / 2, 4 * kWindow, kLimit),
       5 * kWindow, 0},
      {"half the limit every quarter window, then nothing",
       drip(kWindow / 4, kWindow * 5 / 4, kLimit / 2), 2 * kWindow, kLimit / 2},
  };
  for (const StallCase& c : cases) {
    SCOPED_TRACE(c.name);
    walk(c);
  }
}

// A guard that is switched off never gives up, however long nothing moves.
TEST(StallGuardTest, AWindowOrLimitOfZeroSwitchesTheRuleOff) {
  const std::pair<int64_t, std::chrono::nanoseconds> offs[] = {{kLimit, 0s}, {0, kWindow}};
  for (const auto& [limit, window] : offs) {
    base::FakeClock clock;
    base::TimerQueue timers([&clock] { return clock.SteadyNow(); });
    stallGuard guard(base::Context::Background(), limit, window, clock, timers);
    ASSERT_TRUE(testsupport::AdvanceAndRunDue(clock, timers, 100 * kWindow));
    EXPECT_FALSE(guard.Stalled());
    EXPECT_FALSE(guard.ctx().Done());
    EXPECT_EQ(timers.Pending(), 0u);
  }
}

}  // namespace
}  // namespace datatransfer::singlefiletransfer::zel::parttransfer
