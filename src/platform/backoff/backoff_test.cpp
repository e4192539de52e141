/*
 * Drives the back-off with a fake clock and a fixed draw r, so each wait can be computed exactly.
 */
#include "platform/backoff/backoff.h"

#include <gtest/gtest.h>

namespace platform::backoff {
namespace {

TEST(BackoffTest, IntervalsGrowWithinTheirJitterAndStopAfterTheElapsedLimit) {
  base::FakeClock clock;
  double r = 0;
  ExponentialBackOff b(
      {}, [&] { return r; }, &clock);
  EXPECT_EQ(b.NextBackOff(), std::chrono::milliseconds(250));  // 500 - 50%
  r = 0.999;
  auto second = b.NextBackOff();  // interval 750: at most 1125
  ASSERT_TRUE(second);
  // 375 + 0.999 * 750 is 1124.25, truncated to 1124.
  EXPECT_GE(second->count(), 1124);
  EXPECT_LE(second->count(), 1125);
  // Growth stops at 60,000 ms, and half of that as jitter gives 90,000.
  for (int i = 0; i < 30; ++i) EXPECT_LE(b.NextBackOff()->count(), 90'000);
  clock.Advance(std::chrono::minutes(15) + std::chrono::milliseconds(1));
  EXPECT_FALSE(b.NextBackOff());
  b.Reset();
  r = 0;
  EXPECT_EQ(b.NextBackOff(), std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace platform::backoff
