#include "base/time/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/time/clock.h"

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr int64_t k20240305 = 1709626150;  // 2024-03-05T08:09:10Z, a Tuesday

TEST(RFC3339, FormatsLikeGosRFC3339Nano) {
  struct Case {
    UnixTime t;
    int offset;
    const char* nano;
    const char* fixed;
  };
  const Case cases[] = {
      {{k20240305, 0}, 0, "2024-03-05T08:09:10Z", "2024-03-05T08:09:10.000000000Z"},
      {{k20240305, 500'000'000}, 0, "2024-03-05T08:09:10.5Z", "2024-03-05T08:09:10.500000000Z"},
      {{k20240305, 123'456'789},
       0,
       "2024-03-05T08:09:10.123456789Z",
       "2024-03-05T08:09:10.123456789Z"},
      {{k20240305, 1'000}, 0, "2024-03-05T08:09:10.000001Z", "2024-03-05T08:09:10.000001000Z"},
      {{k20240305, 0},
       2 * 3600,
       "2024-03-05T10:09:10+02:00",
       "2024-03-05T10:09:10.000000000+02:00"},
      {{k20240305, 0},
       -(11 * 3600 + 1800),
       "2024-03-04T20:39:10-11:30",
       "2024-03-04T20:39:10.000000000-11:30"},
      {{-1, 999'999'999}, 0, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z"},
      {{-62135596800, 0}, 0, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000000000Z"},
      {{253402300799, 0}, 0, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.000000000Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t, c.offset), c.nano);
    EXPECT_EQ(FormatRFC3339NanoFixed(c.t, c.offset), c.fixed);
  }
}

TEST(RFC3339, ParsesAndAppliesTheOffset) {
  struct Case {
    const char* text;
    UnixTime want;
  };
  const Case cases[] = {
      {"2024-03-05T08:09:10Z", {k20240305, 0}},
      {"2024-03-05T10:09:10+02:00", {k20240305, 0}},
      {"2024-03-04T20:39:10-11:30", {k20240305, 0}},
      {"2024-03-05T08:09:10.5Z", {k20240305, 500'000'000}},
      {"2024-03-05T08:09:10.123456789-00:00", {k20240305, 123'456'789}},
      {"2024-02-29T12:00:00Z", {1709208000, 0}},
      {"1969-12-31T23:59:59.25Z", {-1, 250'000'000}},
      {"0001-01-01T00:00:00Z", {-62135596800, 0}},
      {"9999-12-31T23:59:59Z", {253402300799, 0}},
  };
  for (const Case& c : cases) {
    auto got = ParseRFC3339(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
    // What we write, we read back.
    EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(*got)).value(), c.want);
  }
}

TEST(RFC3339, RefusesAnythingElseNamingTheInput) {
  for (const char* text : {
           "",
           "2024-03-05",
           "2024-03-05 08:09:10Z",
           "2024-03-05T08:09:10",
           "2024-03-05t08:09:10Z",
           "24-03-05T08:09:10Z",
           "2024-3-05T08:09:10Z",
           "2024-13-05T08:09:10Z",
           "2023-02-29T08:09:10Z",
           "2024-03-05T24:00:00Z",
           "2024-03-05T08:60:10Z",
           "2024-03-05T08:09:60Z",
           "2024-03-05T08:09:10.Z",
           "2024-03-05T08:09:10.1234567891Z",
           "2024-03-05T08:09:10+0200",
           "2024-03-05T08:09:10+24:00",
           "2024-03-05T08:09:10+02:61",
           "2024-03-05T08:09:10Zjunk",
           "2024-03-05T08:09:10+02:00:00",
           "2024-03-05T08:09:1xZ",
       }) {
    auto got = ParseRFC3339(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_NE(got.error().Text().find(fmt::format("\"{}\"", text)), std::string::npos)
        << got.error().Text();
  }
}

TEST(TimeText, HTTPDateAndDateTime) {
  EXPECT_EQ(FormatHTTPDate({k20240305, 999'000'000}), "Tue, 05 Mar 2024 08:09:10 GMT");
  EXPECT_EQ(FormatHTTPDate({0, 0}), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate({1709208000, 0}), "Thu, 29 Feb 2024 12:00:00 GMT");
  EXPECT_EQ(FormatDateTime({k20240305, 0}, 0), "2024-03-05 08:09:10");
  EXPECT_EQ(FormatDateTime({k20240305, 0}, -9 * 3600), "2024-03-04 23:09:10");

  // The local form follows the process's time zone.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "XYZ-3", 1);  // three hours east of UTC, no daylight saving
  tzset();
  EXPECT_EQ(FormatLocalDateTime({k20240305, 0}), "2024-03-05 11:09:10");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(TimeText, SysTimeConversionKeepsNanosecondsAndRefusesOutOfRange) {
  const auto tp = std::chrono::system_clock::time_point(-1500ms);
  const UnixTime u = FromSysTime(tp);
  EXPECT_EQ(u, (UnixTime{-2, 500'000'000}));
  EXPECT_EQ(ToSysTime(u), tp);
  EXPECT_EQ(ToSysTime({-62135596800, 0}), std::nullopt);
}

TEST(Duration, MatchesGosDurationString) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {1us, "1\xc2\xb5s"},
      {250ms, "250ms"},
      {1001us, "1.001ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {123s + 456789ns, "2m3.000456789s"},
      {123s, "2m3s"},
      {1h, "1h0m0s"},
      {1h + 1s, "1h0m1s"},
      {100h + 2min + 3s + 4ms, "100h2m3.004s"},
      {-90s, "-1m30s"},
      {-1ns, "-1ns"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(FakeClock, MovesOnlyWhenTold) {
  FakeClock clock(std::chrono::system_clock::time_point(1000s));
  const auto steady = clock.SteadyNow();
  EXPECT_EQ(clock.Now(), std::chrono::system_clock::time_point(1000s));
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Now(), std::chrono::system_clock::time_point(1001500ms));
  EXPECT_EQ(clock.SteadyNow() - steady, 1500ms);
  clock.SetNow(std::chrono::system_clock::time_point(5s));
  EXPECT_EQ(clock.Now(), std::chrono::system_clock::time_point(5s));
  EXPECT_EQ(clock.SteadyNow() - steady, 1500ms);

  const Clock& real = RealClock();
  const auto a = real.SteadyNow();
  EXPECT_LE(a, real.SteadyNow());
}

}  // namespace
}  // namespace base
