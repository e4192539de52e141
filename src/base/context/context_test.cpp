/*
 * Builds small context trees under the background root and checks how cancellation, deadlines and
 * values pass down them. Ending a node is observed through Done(), Err() and the stop token, and
 * lookups through ValueAs(). Deadlines in the past make expiry testable without sleeping; just the
 * last two tests block, in Wait() and SleepFor().
 */
#include "base/context/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesEveryDescendantButNotTheParent) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  Context grandchild = Context::WithValue(child, "k", 1);

  cancelChild();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  // No cancel function was called for this node: its link to the child's stop source ran inside
  // cancelChild(), so the result is visible as soon as that call returns.
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_TRUE(grandchild.StopToken().stop_requested());

  auto [other, cancelOther] = Context::WithCancel(parent);
  cancelParent();
  EXPECT_TRUE(other.Done());
  cancelOther();  // cancelling twice is harmless
}

TEST(Context, DeadlineIsInheritedAndNeverExtended) {
  auto now = Context::Clock::now();
  auto [parent, c1] = Context::WithDeadline(Context::Background(), now + 1h);
  auto [later, c2] = Context::WithDeadline(parent, now + 2h);
  // Nothing cancels this node. Its deadline, one second ago, beats the inherited now + 1h, and
  // Err() finds it passed by reading the clock.
  auto [sooner, c3] = Context::WithDeadline(parent, now - 1s);
  EXPECT_EQ(*later.Deadline(), now + 1h);
  EXPECT_FALSE(later.Done());
  EXPECT_TRUE(sooner.Done());
  EXPECT_TRUE(Is(sooner.Err(), ErrDeadlineExceeded));
}

// Once Err() reports an error it keeps reporting it: the usual cancel() at the end of a scope
// must not turn a timeout into a cancellation.
TEST(Context, TheFirstWayOfEndingIsKept) {
  auto past = Context::Clock::now() - 1s;
  auto [timed, cancelTimed] = Context::WithDeadline(Context::Background(), past);
  Context child = Context::WithValue(timed, "k", 1);
  ASSERT_TRUE(Is(timed.Err(), ErrDeadlineExceeded));
  // The deadline has passed, so cancelling records expiry as the reason; the child inherited that
  // deadline and records the same.
  cancelTimed();
  EXPECT_TRUE(Is(timed.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(child.StopToken().stop_requested());

  // Cancelled first: stays cancelled, and so do children made later, whatever their deadline.
  auto [early, cancelEarly] = Context::WithDeadline(Context::Background(), past + 1h);
  cancelEarly();
  EXPECT_TRUE(Is(early.Err(), ErrCanceled));
  // The parent's cancelled reason is copied at creation and Err() reads it before the clock, so
  // the expired deadline doesn't show.
  auto [late, cancelLate] = Context::WithDeadline(early, past);
  EXPECT_TRUE(Is(late.Err(), ErrCanceled));
}

TEST(Context, ValuesAreFoundUpTheChainNearestFirst) {
  Context a = Context::WithValue(Context::Background(), "DomainID", std::string("d1"));
  Context b = Context::WithValue(a, "UserID", std::string("u1"));
  Context c = Context::WithValue(b, "DomainID", std::string("d2"));
  EXPECT_EQ(*c.ValueAs<std::string>("DomainID"), "d2");
  EXPECT_EQ(*c.ValueAs<std::string>("UserID"), "u1");
  EXPECT_EQ(*b.ValueAs<std::string>("DomainID"), "d1");
  EXPECT_EQ(c.Value("missing"), nullptr);
  EXPECT_EQ(c.ValueAs<int>("UserID"), nullptr) << "wrong type gives nothing";
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::mutex m;
  std::condition_variable_any cv;
  // Cancellation may land before or during the wait; the stop token covers both. Declared after
  // what it uses, the thread joins before those are destroyed.
  std::jthread canceller([&cancel] { cancel(); });
  std::unique_lock lock(m);
  bool satisfied = ctx.Wait(cv, lock, [] { return false; });
  EXPECT_FALSE(satisfied);
  EXPECT_TRUE(ctx.Done());
}

TEST(Context, SleepForEndsEarlyWhenCancelled) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(ctx.SleepFor(1h), ErrCanceled));
  auto [short_ctx, c2] = Context::WithTimeout(Context::Background(), 1ms);
  // The wait is cut to the earlier limit, 1ms rather than 1h.
  EXPECT_TRUE(Is(short_ctx.SleepFor(1h), ErrDeadlineExceeded));
  EXPECT_FALSE(Context::Background().SleepFor(1ms));
}

}  // namespace
}  // namespace base
