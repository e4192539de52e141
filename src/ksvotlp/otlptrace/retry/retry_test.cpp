/*
 * Checks the retry loop against exact delays, mostly without sleeping. Script plays the server,
 * handing out prepared errors and then success, while Harness supplies a policy whose wait records
 * each delay and advances the fake clock that Backoff reads, so elapsed-time limits are reached as
 * they would be in real time. A fixed pick from the random range replaces the jitter. The last two
 * tests use the real wait and clock to show how a context ends it.
 */
#include "ksvotlp/otlptrace/retry/retry.h"

#include <gtest/gtest.h>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace ksvotlp::otlptrace::retry {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The serialised google.rpc.Status of a trailer with the given RetryInfo delays (negative: a
// detail of another type in that place).
std::string details(std::vector<nanoseconds> delays) {
  google::rpc::Status st;
  st.set_code(Unavailable);
  for (auto d : delays) {
    if (d < 0ns) {
      google::rpc::Status other;
      other.set_message("not a retry info");
      st.add_details()->PackFrom(other);
      continue;
    }
    google::rpc::RetryInfo info;
    info.mutable_retry_delay()->set_seconds(d.count() / 1'000'000'000);
    info.mutable_retry_delay()->set_nanos(static_cast<int32_t>(d.count() % 1'000'000'000));
    st.add_details()->PackFrom(info);
  }
  return st.SerializeAsString();
}

// By default the error has no details at all; a delay of 0ns still sends a RetryInfo, one that
// asks for no wait.
base::Error status(int code, nanoseconds retryDelay = -1ns) {
  return NewStatusError(code, "server says no", retryDelay < 0ns ? "" : details({retryDelay}));
}

TEST(StatusErrorTest, TheFirstRetryInfoOfTheDetailsGivesTheDelay) {
  struct Case {
    std::string name;
    std::string details;
    nanoseconds want;
  } cases[] = {
      {"none", "", 0ns},
      {"one", details({1500ms}), 1500ms},
      {"after another detail", details({-1ns, 2s}), 2s},
      {"only the first", details({3s, 9s}), 3s},
      {"undecodable", "\xff\xff\xff", 0ns},
  };
  for (const auto& c : cases) {
    base::Error err = NewStatusError(ResourceExhausted, "slow down", c.details);
    EXPECT_EQ(ThrottleDelay(err), c.want) << c.name;
    EXPECT_EQ(StatusCode(base::Wrap(err, "wrapped")), ResourceExhausted) << c.name;
  }
  EXPECT_EQ(StatusCode(base::NewError("plain")), Unknown);
  EXPECT_EQ(StatusCode({}), OK);
  EXPECT_EQ(status(Unavailable).Text(), "rpc error: code = Unavailable desc = server says no");
}

// A request that answers from a script, and a wait that moves a fake clock instead of
// sleeping and records what it was asked to wait.
struct Script {
  std::vector<base::Error> answers;  // then success
  // Counts calls and also indexes the next answer, so it ends one above the script's length once
  // success is returned.
  size_t attempts = 0;
  base::Error operator()(const base::Context&) {
    return attempts < answers.size() ? answers[attempts++] : (++attempts, base::Error());
  }
};

struct Harness {
  base::FakeClock clock;
  std::vector<nanoseconds> waits;
  int64_t randomPick = 0;  // -1: the low end, 0: the middle, 1: the high end
  // The returned policy points back into this Harness, which must stay in place and outlive each
  // use of it.
  Policy policy(Config cfg = DefaultConfig) {
    Policy p;
    p.cfg = cfg;
    p.clock = &clock;
    p.random = [this](int64_t lo, int64_t hi) {
      // For a 5 s interval the range is 2.5 s to 7.5 s and its middle is 5 s, the interval itself.
      return randomPick < 0 ? lo : randomPick > 0 ? hi : lo + (hi - lo) / 2;
    };
    p.wait = [this](const base::Context& ctx, nanoseconds d, const base::Error&) -> base::Error {
      waits.push_back(d);
      clock.Advance(d);
      return ctx.Err();
    };
    return p;
  }
};

TEST(RetryTest, WhatIsRetriedHowLongItWaitsAndWhenItGivesUp) {
  const base::Error plain = base::NewError("plain failure");
  // In the last row the high end turns intervals of 5, 7.5 and 11.25 s into waits of 7.5, 11.25
  // and 16.875 s, 35.625 s together. The fourth draw, 25.3125 s, would reach 60.9375 s, past the
  // default minute, so the fourth error is final.
  struct Case {
    std::string name;
    std::vector<base::Error> answers;
    int64_t randomPick;
    size_t wantAttempts;
    // One fewer than the attempts, since no wait follows the last one.
    std::vector<nanoseconds> wantWaits;
    std::string wantText;  // empty: success
  } cases[] = {
      {"no status is not retried", {plain}, 0, 1, {}, "plain failure"},
      {"invalid argument",
       {status(3)},
       0,
       1,
       {},
       "rpc error: code = InvalidArgument desc = server says no"},
      {"permission denied",
       {status(7)},
       0,
       1,
       {},
       "rpc error: code = PermissionDenied desc = server says no"},
      {"unauthenticated",
       {status(16)},
       0,
       1,
       {},
       "rpc error: code = Unauthenticated desc = server says no"},
      {"transient codes are retried",
       {status(Canceled), status(DeadlineExceeded), status(Aborted), status(OutOfRange),
        status(DataLoss)},
       -1,
       6,
       {2500ms, 3750ms, 5625ms, 8437500us, 12656250us},
       ""},
      {"a throttle longer than the backoff wins",
       {status(ResourceExhausted, 20s)},
       1,
       2,
       {20s},
       ""},
      {"a zero throttle leaves the backoff", {status(ResourceExhausted, 0ns)}, 1, 2, {7500ms}, ""},
      {"a throttle equal to the backoff is the throttle",
       {status(Unavailable, 5s)},
       0,
       2,
       {5s},
       ""},
      {"a throttle past the largest elapsed time gives up at once",
       {status(Unavailable, 90s)},
       0,
       1,
       {},
       "max retry time would elapse: rpc error: code = Unavailable desc = server says no"},
      {"the backoff gives up past the largest elapsed time",
       std::vector<base::Error>(20, status(Unavailable)),
       1,
       4,
       {7500ms, 11250ms, 16875ms},
       "max retry time elapsed: rpc error: code = Unavailable desc = server says no"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.randomPick = c.randomPick;
    Script script{c.answers};
    // std::ref keeps the count in this Script; std::function would otherwise copy it and attempts
    // would stay 0 here.
    base::Error err = retry::Run(h.policy(), base::Context::Background(), std::ref(script));
    EXPECT_EQ(err.Text(), c.wantText) << c.name;
    EXPECT_EQ(script.attempts, c.wantAttempts) << c.name;
    EXPECT_EQ(h.waits, c.wantWaits) << c.name;
  }
}

TEST(RetryTest, TheIntervalGrowsToItsLargestAndEachRequestStartsOver) {
  Harness h;
  h.randomPick = 0;  // the current interval itself
  Config cfg = DefaultConfig;
  cfg.MaxElapsedTime = 0ms;  // never give up
  // Without a limit all seven failures are waited out; the default minute would stop after four
  // waits, at 40.625 s, as the next 25.3125 s does not fit.
  RequestFunc run = RequestFuncOf(h.policy(cfg));
  Script first{std::vector<base::Error>(7, status(Unavailable))};
  EXPECT_FALSE(run(base::Context::Background(), std::ref(first)));
  // 25.3125 s is already above 20 s, the cap divided by 1.5, so the next interval is the full 30
  // s.
  EXPECT_EQ(h.waits,
            (std::vector<nanoseconds>{5s, 7500ms, 11250ms, 16875ms, 25312500us, 30s, 30s}));

  h.waits.clear();
  Script second{{status(Unavailable)}};
  // The clock still stands where the first request left it, but a new Backoff takes its own start
  // and first interval.
  EXPECT_FALSE(run(base::Context::Background(), std::ref(second)));
  EXPECT_EQ(h.waits, (std::vector<nanoseconds>{5s}));
}

TEST(RetryTest, DisabledRetryMakesOneAttempt) {
  Harness h;
  Config cfg = DefaultConfig;
  cfg.Enabled = false;
  Script script{{status(Unavailable)}};
  base::Error err = retry::Run(h.policy(cfg), base::Context::Background(), std::ref(script));
  EXPECT_EQ(StatusCode(err), Unavailable);
  EXPECT_EQ(script.attempts, 1u);
}

// With the real wait: a request that keeps failing ends with its context, not a giving-up text.
TEST(RetryTest, TheContextEndsARequestThatKeepsFailing) {
  // The default MaxElapsedTime of a minute stays in force, far beyond the 1 s context, so the
  // deadline ends the loop first.
  Policy p;
  p.cfg.InitialInterval = 5ms;
  p.cfg.MaxInterval = 10ms;
  // Long enough that a loaded machine still makes a second attempt before the deadline.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 1s);
  // Waits are never under 2.5 ms, so a second holds some 400 attempts at most and the script does
  // not run out into success.
  Script script{std::vector<base::Error>(100'000, status(Unavailable))};
  base::Error err = retry::Run(p, ctx, std::ref(script));
  cancel();
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Text();
  EXPECT_GT(script.attempts, 1u);
}

TEST(RetryTest, WaitEndsWithTheContext) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(Wait(ctx, std::chrono::hours(1)), base::ErrCanceled));
  EXPECT_FALSE(Wait(base::Context::Background(), 1ms));
}

}  // namespace
}  // namespace ksvotlp::otlptrace::retry
