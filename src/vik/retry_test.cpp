/*
 * Pins down the retry decisions with tables of settings and expected answers, each failure naming
 * its case. Settings are built from C++ values, since integers parsed from JSON text are refused;
 * one case parses text to show just that. The random waits are tested by their properties (bounds,
 * multiples of the period, coverage of small ranges) and by repeating a seed, not by fixed
 * numbers, because the standard leaves the distribution's algorithm to the library.
 */
#include "vik/retry.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json/parser.h"
#include "vik/sdk_error.h"

namespace vik {
namespace {

using base::json::Object;
using base::json::Value;

Value retrySetting(Value retryable, Value maxAttempts) {
  return Value(
      Object{{"retryable", std::move(retryable)}, {"maxAttempts", std::move(maxAttempts)}});
}

Value backoffSetting(Value policy, Value period) {
  return Value(Object{{"policy", std::move(policy)}, {"period", std::move(period)}});
}

// The first three cases show that attempt 0 runs whatever the setting holds. The rest use n of 1
// or more, where a missing or mistyped value refuses. With maxAttempts 3, attempt 3 still runs and
// attempt 4 does not, which fixes the comparison as inclusive.
TEST(AllowRetryTest, Table) {
  struct Case {
    const char* name;
    Value setting;
    std::optional<int64_t> n;
    bool want;
  };
  const Case cases[] = {
      {"first attempt without setting", Value(), 0, true},
      {"absent n counts as first", Value(), std::nullopt, true},
      {"first attempt refused by nothing", retrySetting(Value(false), Value(0)), 0, true},
      {"second attempt without setting", Value(), 1, false},
      {"setting that is not a map", Value("retry"), 1, false},
      {"retryable false", retrySetting(Value(false), Value(3)), 1, false},
      {"retryable as text", retrySetting(Value("true"), Value(3)), 1, false},
      {"maxAttempts missing", Value(Object{{"retryable", Value(true)}}), 1, false},
      {"maxAttempts as text", retrySetting(Value(true), Value("3")), 1, false},
      {"maxAttempts read from JSON text",
       *base::json::Parse(R"({"retryable":true,"maxAttempts":3})"), 1, false},
      {"maxAttempts 3 allows 1", retrySetting(Value(true), Value(3)), 1, true},
      {"maxAttempts 3 allows 3", retrySetting(Value(true), Value(3)), 3, true},
      {"maxAttempts 3 refuses 4", retrySetting(Value(true), Value(3)), 4, false},
      {"maxAttempts 0 refuses 1", retrySetting(Value(true), Value(0)), 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AllowRetry(c.setting, c.n), c.want) << c.name;
  }
}

TEST(GetBackoffTimeTest, RandomWaitStaysInBoundsAndOnThePeriodGrid) {
  // A fixed seed makes the coverage check below repeatable instead of failing by chance now and
  // then.
  SetBackoffRandomSeed(42);
  struct Case {
    Value policy;
    int64_t period;
    int64_t n;
  };
  const Case cases[] = {
      {Value("exponential"), 3, 1},
      {Value("exponential"), 3, 2},
      {Value(""), 2, 2},
      {Value("yes"), 1, 3},
      {Value(""), 5, 4},
      {Value("x"), 1, 62},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "period " << c.period << " n " << c.n);
    const Value setting = backoffSetting(c.policy, Value(c.period));
    // The largest r is 2^n - 2, so n 4 with period 5 gives at most 14 * 5 = 70. For n 62 the check
    // only asks that the wait is a non-negative int64_t.
    const int64_t highest = c.n == 62 ? INT64_MAX : ((int64_t{1} << c.n) - 2) * c.period;
    std::set<int64_t> seen;
    for (int i = 0; i < 500; ++i) {
      const int64_t wait = GetBackoffTime(setting, c.n);
      ASSERT_GE(wait, 0);
      ASSERT_LE(wait, highest);
      ASSERT_EQ(wait % c.period, 0);
      seen.insert(wait);
    }
    if (c.n == 1) {
      // 2^1 - 1 leaves 0 as the one value r can take.
      EXPECT_EQ(seen, std::set<int64_t>{0});
    }
    // For small ranges every allowed value shows up: the draw is not stuck.
    if (c.n >= 2 && c.n <= 4) {
      // r has 2^n - 1 possible values: n 4 gives 15 of them, and 500 draws miss one with
      // negligible probability. Larger n are left out because 500 draws could not cover their
      // range.
      EXPECT_EQ(seen.size(), static_cast<size_t>((1 << c.n) - 1));
    }
  }
}

TEST(GetBackoffTimeTest, SameSeedSameWaits) {
  const Value setting = backoffSetting(Value(""), Value(1));
  // n 10 gives 1023 possible values per draw, so two runs of 20 agree by accident practically
  // never.
  auto draw = [&] {
    std::vector<int64_t> v;
    for (int i = 0; i < 20; ++i) v.push_back(GetBackoffTime(setting, 10));
    return v;
  };
  SetBackoffRandomSeed(7);
  auto first = draw();
  // Without this second seeding the engine would carry on from where the first 20 draws left it.
  SetBackoffRandomSeed(7);
  EXPECT_EQ(draw(), first);
}

// Each case breaks one condition for waiting and leaves the others in order, apart from the absent
// setting and the n 1 case, whose wait would be 0 under any policy.
TEST(GetBackoffTimeTest, NoWait) {
  struct Case {
    const char* name;
    Value setting;
    int64_t n;
  };
  const Case cases[] = {
      {"policy no", backoffSetting(Value("no"), Value(2)), 5},
      {"policy no at n 1", backoffSetting(Value("no"), Value(2)), 1},
      {"period 0", backoffSetting(Value(""), Value(0)), 5},
      {"period missing", Value(Object{{"policy", Value("x")}}), 5},
      {"period as text", backoffSetting(Value("x"), Value("2")), 5},
      {"policy missing", Value(Object{{"period", Value(2)}}), 5},
      {"policy not a text", backoffSetting(Value(1), Value(2)), 5},
      {"absent setting", Value(), 5},
      {"n 0", backoffSetting(Value("x"), Value(2)), 0},
  };
  for (const auto& c : cases) {
    // One zero proves little, since a working backoff also draws r = 0 at times: with n 5 that is
    // one draw in 31. Twenty zeros in a row rule that out.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(GetBackoffTime(c.setting, c.n), 0) << c.name;
  }
}

// 499 and 500 mark the boundary. The 502 is given as text and still counts as a status, and the
// wrapped 404 shows that the inner error decides, where a plain error would be retried.
TEST(RetryableTest, Table) {
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  };
  const Case cases[] = {
      {"no error", base::Error(), false},
      {"sdk error without status", NewSDKError(Value(Object{{"code", Value("X")}})), false},
      {"sdk error 404", NewSDKError(Value(Object{{"statusCode", Value(404)}})), false},
      {"sdk error 499", NewSDKError(Value(Object{{"statusCode", Value(499)}})), false},
      {"sdk error 500", NewSDKError(Value(Object{{"statusCode", Value(500)}})), true},
      {"sdk error 502", NewSDKError(Value(Object{{"statusCode", Value("502")}})), true},
      {"wrapped sdk error 404",
       base::Wrap(NewSDKError(Value(Object{{"statusCode", Value(404)}})), "call"), false},
      {"plain error", base::NewError("decode failed"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(Retryable(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace vik
