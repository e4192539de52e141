/*
 * Table-driven checks of how presigned URLs are timed and shown. Every instant is fixed, given
 * either as a `now` built from epoch seconds or through a FakeClock, so no result depends on when
 * the tests run. Parsed expiries are compared as epoch seconds, which keeps the machine's time
 * zone out of the outcome.
 */
#include "datatransfer/singlefiletransfer/zel/utils/url.h"

#include <gtest/gtest.h>

namespace datatransfer::singlefiletransfer::zel::utils {
namespace {

// The fallback is 1'700'000'000 + 600 = 1'700'000'600. It applies when the parameter is absent,
// has no digits, or has too many for 64 bits. In the second case the earlier value 5 loses to the
// later one.
TEST(GetDownloadUrlExpireTime, FromTheLastExpiryParameterElseTenMinutes) {
  const model::Time now = model::Time::Local(base::UnixTime{1'700'000'000, 0});
  struct Case {
    const char* url;
    int64_t wantSeconds;
  };
  const Case cases[] = {
      {"https://s.example/b/k?x-ymt-expires=1800000000&sig=abc", 1'800'000'000},
      {"https://s.example/b/k?x-ymt-expires=5&x-ymt-expires=1900000000", 1'900'000'000},
      {"https://s.example/b/k?sig=abc", 1'700'000'600},
      {"https://s.example/b/k?x-ymt-expires=1234567890123456789012345", 1'700'000'600},
      {"https://s.example/b/k?x-ymt-expires=", 1'700'000'600},
      {"", 1'700'000'600},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetDownloadUrlExpireTime(c.url, now).instant.seconds, c.wantSeconds) << c.url;
  }
}

// The margin starts at 1'700'000'100 - 10 = 1'700'000'090. The comparison is strict and counts
// nanoseconds: that instant itself gives false, one nanosecond later gives true.
TEST(ExpiresWithin, FromTheMarginBeforeTheExpiryOn) {
  const model::Time expire = model::Time::Local(base::UnixTime{1'700'000'100, 0});
  struct Case {
    base::UnixTime now;
    bool want;
  };
  const Case cases[] = {
      {{1'700'000'089, 999'999'999}, false},
      {{1'700'000'090, 0}, false},  // exactly the margin before: still good
      {{1'700'000'090, 1}, true},
      {{1'700'000'100, 0}, true},
      {{1'700'000'200, 0}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExpiresWithin(expire, kUrlRefreshMargin, model::Time::Local(c.now)), c.want)
        << c.now.seconds << "." << c.now.nanos;
  }
}

// With the 10 second margin, 10 seconds left is still usable and 9 is not. A negative value is a
// URL that has already expired.
TEST(UrlExpiresSoon, PastOrWithinTheMarginByTheGivenClock) {
  base::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  struct Case {
    int64_t expiresIn;  // seconds from the clock's now
    bool want;
  };
  const Case cases[] = {{3600, false}, {11, false}, {10, false}, {9, true}, {0, true}, {-5, true}};
  for (const Case& c : cases) {
    const model::Time expire = model::Time::Local(base::UnixTime{1'700'000'000 + c.expiresIn, 0});
    EXPECT_EQ(UrlExpiresSoon(expire, clock), c.want) << c.expiresIn;
  }
  // The clock, not the wall: time moved by hand moves the answer.
  const model::Time expire = model::Time::Local(base::UnixTime{1'700'000'060, 0});
  EXPECT_FALSE(UrlExpiresSoon(expire, clock));
  // Leaves 60 - 55 = 5 seconds, inside the margin.
  clock.Advance(std::chrono::seconds(55));
  EXPECT_TRUE(UrlExpiresSoon(expire, clock));
}

// The port stays while the user information before it goes, and a query directly after the host is
// cut even without a path.
TEST(URLWithoutQuery, SignatureAndUserInformationNeverLeave) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"https://s.example/b/k?Signature=abc&x-ymt-expires=1", "https://s.example/b/k"},
      {"https://user:pw@s.example:8443/b/k?x=1#frag", "https://s.example:8443/b/k"},
      {"http://s.example/b/k", "http://s.example/b/k"},
      {"http://s.example?sig=1", "http://s.example"},
  };
  for (const Case& c : cases) EXPECT_EQ(URLWithoutQuery(c.in), c.want) << c.in;
}

// A query ends at a space, at a closing quote or with the text, and what follows it is kept.
// "httpd" lacks the "://" of a URL and passes unchanged.
TEST(StripURLQueries, EveryURLInAText) {
  EXPECT_EQ(StripURLQueries("PUT https://s.example/b/k?Signature=abc failed: reset; retry "
                            "\"http://t.example/x?y=1\" then"),
            "PUT https://s.example/b/k failed: reset; retry \"http://t.example/x\" then");
  EXPECT_EQ(StripURLQueries("no url here, httpd is fine"), "no url here, httpd is fine");
  EXPECT_EQ(StripURLQueries("tail http://a/b?c"), "tail http://a/b");
}

}  // namespace
}  // namespace datatransfer::singlefiletransfer::zel::utils
