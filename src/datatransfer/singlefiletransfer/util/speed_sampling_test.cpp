/*
 * The tests feed fixed samples and check the ten-sample threshold, the limit on the window length
 * and the truncated averaging, both while the window fills and once it is full.
 */
#include "datatransfer/singlefiletransfer/util/speed_sampling.h"

#include <gtest/gtest.h>

namespace datatransfer::singlefiletransfer::util {
namespace {

TEST(SpeedSampling, ReportsOnlyOnceTenSamplesAreIn) {
  SpeedSampling s(20, 0.05);
  for (int i = 1; i <= 9; i++) s.AddNewSampling(100);
  EXPECT_EQ(s.GetSpeed(), 0);
  s.AddNewSampling(100);
  EXPECT_EQ(s.GetSpeed(), 100);
  // These bring the count from 10 to 20, exactly the window size.
  for (int i = 0; i < 10; i++) s.AddNewSampling(100);
  EXPECT_EQ(s.Length(), 20);
  s.AddNewSampling(100);
  EXPECT_EQ(s.Length(), 20) << "the window stays full, it does not grow";
}

TEST(SpeedSampling, IntegerAverageBlendedWithTheNewestSample) {
  SpeedSampling s(20, 0.5);
  for (int i = 0; i < 9; i++) s.AddNewSampling(10);
  // avg = (10 * 9 + 21) / 10 = 11 (truncated); speed = 21 * 0.5 + 0.5 * 11 = 16.
  s.AddNewSampling(21);
  EXPECT_EQ(s.GetSpeed(), 16);

  // A weight of 0 ignores the newest sample in the blend, so GetSpeed shows the integer average
  // alone.
  SpeedSampling full(10, 0);
  for (int i = 0; i < 10; i++) full.AddNewSampling(10);  // window full, avg 10
  full.AddNewSampling(32);                               // avg (10 * 10 + 32) / 11 = 12
  EXPECT_EQ(full.GetSpeed(), 12);
}

}  // namespace
}  // namespace datatransfer::singlefiletransfer::util
