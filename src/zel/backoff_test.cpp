/*
 * Pins the waits by replacing the random source with a constant, which makes each sequence exact.
 */
#include "zel/backoff.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

using std::chrono::milliseconds;

TEST(ExponentialBackOffTest, WaitsSpanHalfAnIntervalEachSideAndGrowByOneAndAHalf) {
  struct Case {
    double random;
    milliseconds first, second, third;
  };
  // Waits are cut to whole milliseconds. With 0.0 the third interval is 1,125 ms and its lower
  // edge 562.5, giving 562; with 0.9999 the first wait is 250 + 0.9999 * 500 = 749.95, giving 749.
  for (const Case& c : {Case{0.0, milliseconds(250), milliseconds(375), milliseconds(562)},
                        Case{0.5, milliseconds(500), milliseconds(750), milliseconds(1125)},
                        Case{0.9999, milliseconds(749), milliseconds(1124), milliseconds(1687)}}) {
    ExponentialBackOff b([&] { return c.random; });
    EXPECT_EQ(b.NextBackOff(), c.first) << c.random;
    EXPECT_EQ(b.NextBackOff(), c.second) << c.random;
    EXPECT_EQ(b.NextBackOff(), c.third) << c.random;
  }
}

TEST(ExponentialBackOffTest, IntervalStopsGrowingAtSixtySeconds) {
  ExponentialBackOff b([] { return 0.5; });
  milliseconds last{0};
  // A random value of 0.5 returns the interval itself. From 500 ms, twelve growths by 1.5 pass
  // 60,000, so thirty calls run well into the cap.
  for (int i = 0; i < 30; ++i) last = b.NextBackOff();
  EXPECT_EQ(last, milliseconds(60'000));
}

}  // namespace
}  // namespace zel
