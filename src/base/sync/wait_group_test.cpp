/*
 * Exercises the WaitGroup counter across threads: a wait that ends at zero, a wait ended by its
 * context, and the fatal drop below zero.
 */
#include "base/sync/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(WaitGroup, WaitReturnsOnceEveryTaskIsDone) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::jthread> workers;
  // Raised before any worker starts, so no Done can run ahead of it and take the counter below
  // zero.
  wg.Add(8);
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&] {
      finished.fetch_add(1);
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), 8);
  EXPECT_TRUE(wg.Wait(Context::Background()));  // zero: returns at once
}

TEST(WaitGroup, WaitWithContextGivesUpWhenItEnds) {
  WaitGroup wg;
  wg.Add();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool result = true;
  std::jthread waiter([&, ctx = ctx] { result = wg.Wait(ctx); });
  cancel();
  waiter.join();
  EXPECT_FALSE(result);
  // Brings the counter to zero, so the next wait succeeds although ctx is already cancelled.
  wg.Done();
  EXPECT_TRUE(wg.Wait(ctx));
}

TEST(WaitGroupDeathTest, NegativeCounterEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WaitGroup wg;
  EXPECT_DEATH(wg.Done(), "negative counter");
}

}  // namespace
}  // namespace base
