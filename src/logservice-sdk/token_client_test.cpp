/*
 * Checks how the token client plans its refreshes, spaces its fetches and retries a refused
 * request. The timing tests use a fake clock and ScriptedWaits: the client asks for a wait through
 * the hook, the test reads the requested length and then releases it, which moves the clock and
 * lets the refresh thread fetch again. The last two tests pass no hooks; one sends logs to a fake
 * service and the other fails during creation.
 */
#include "logservice-sdk/token_client.h"

#include <gtest/gtest.h>

#include <deque>

#include "fakes/log_service/fake_log_service.h"

namespace logservicesdk {
namespace {

using namespace std::chrono_literals;
using fakes::log_service::FakeLogService;
using fakes::log_service::Reply;

TEST(TokenClientTest, RefreshWaitFollowsTheRemainingValidity) {
  struct Case {
    std::chrono::nanoseconds remaining, wait;
  } cases[] = {
      {2h, 1h}, {20min, 12min}, {5min, 210s}, {30s, 30s}, {-5min, 30s}, {59s, 30s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenAutoUpdateClient::refreshWait(c.remaining), c.wait) << c.remaining.count();
  }
}

// Waits that a test releases one by one; each released wait moves the fake clock by its length.
class ScriptedWaits {
 public:
  explicit ScriptedWaits(base::FakeClock& clock) : clock_(clock) {}

  // The hook captures this object, so it and the clock must outlive the client; the tests declare
  // both before it.
  TokenClientHooks hooks() {
    TokenClientHooks h;
    h.clock = &clock_;
    h.wait = [this](std::chrono::nanoseconds d, const Signal* shutdown, std::stop_token stop) {
      std::unique_lock lock(mu_);
      waits_.push_back(d);
      cv_.notify_all();
      if (!shutdown) {  // a back-off before a fetch: over at once
        clock_.Advance(d);
        return false;
      }
      cv_.wait(lock, stop,
               [&] { return released_ > 0 || (shutdown && shutdown->Closed()) || immediate_; });
      // A release wins over a closed shutdown and is used up by one wait; false tells the client
      // that the time passed, true that shutdown or a stop request cut the wait short.
      if (released_ > 0 || immediate_) {
        if (released_ > 0) --released_;
        clock_.Advance(d);
        return false;
      }
      return true;
    };
    return h;
  }
  // Waits until `n` waits have been asked for; their lengths.
  std::vector<std::chrono::nanoseconds> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // After 10 s this gives up and the caller gets the shorter list.
    cv_.wait_for(lock, 10s, [&] { return waits_.size() >= n; });
    return {waits_.begin(), waits_.end()};
  }
  void Release() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  // Closing the Signal does not notify cv_, so a parked wait needs this to look at Closed() again.
  void Wake() { cv_.notify_all(); }
  // Every later wait returns at once.
  void Immediate() {
    std::lock_guard lock(mu_);
    immediate_ = true;
    cv_.notify_all();
  }

 private:
  base::FakeClock& clock_;
  std::mutex mu_;  // guards waits_, released_, immediate_
  std::condition_variable_any cv_;
  std::vector<std::chrono::nanoseconds> waits_;
  int released_ = 0;
  bool immediate_ = false;
};

TEST(TokenClientTest, RefreshThreadWaitsOnTheInjectedClockAndEndsOnShutdown) {
  base::FakeClock clock;
  ScriptedWaits waits(clock);
  std::atomic<int> fetches{0};
  auto token = [&]() -> base::Result<STSToken> {
    int n = fetches++;
    // First credentials: two hours; later ones: twenty minutes.
    return STSToken{"id" + std::to_string(n), "secret", "tok",
                    clock.Now() + (n == 0 ? std::chrono::nanoseconds(2h) : 20min)};
  };
  auto shutdown = std::make_shared<Signal>();
  auto c = CreateTokenAutoUpdateClient("http://127.0.0.1:1", token, shutdown, waits.hooks());
  ASSERT_TRUE(c);
  EXPECT_EQ(waits.WaitFor(1)[0], 1h);
  EXPECT_EQ(fetches, 1);
  // Moves the clock by 1h; the next fetch brings twenty minutes, hence 12min below.
  waits.Release();
  auto w = waits.WaitFor(2);
  EXPECT_EQ(w[1], 12min);
  EXPECT_EQ(fetches, 2);
  shutdown->Close();
  waits.Wake();
  c->reset();
  EXPECT_EQ(fetches, 2);
}

TEST(TokenClientTest, FailedFetchesBackOffAndCloseFrequentOnesAreRefused) {
  base::FakeClock clock;
  ScriptedWaits waits(clock);
  std::atomic<bool> fail = false;
  auto token = [&]() -> base::Result<STSToken> {
    if (fail) return base::Fail(base::NewError("no token"));
    return STSToken{"id", "secret", "tok", clock.Now() + 2h};
  };
  auto c = CreateTokenAutoUpdateClient("http://127.0.0.1:1", token, std::make_shared<Signal>(),
                                       waits.hooks());
  ASSERT_TRUE(c);
  EXPECT_EQ(waits.WaitFor(1)[0], 1h);  // the refresh thread's wait, never released here
  fail = true;
  // The first failure follows a success and waits for nothing; the next three back off 1s, 2s and
  // 4s. Each 2s step keeps the fetches from being refused as too frequent.
  for (int i = 0; i < 4; ++i) {
    clock.Advance(2s);
    EXPECT_EQ((*c)->fetchSTSToken().Text(), "no token");
  }
  auto w = waits.WaitFor(4);
  EXPECT_EQ(std::vector<std::chrono::nanoseconds>(w.begin() + 1, w.end()),
            (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s}));

  fail = false;
  clock.Advance(2s);
  EXPECT_FALSE((*c)->fetchSTSToken());  // after an 8 s back-off
  clock.Advance(2s);
  EXPECT_FALSE((*c)->fetchSTSToken());  // no back-off after a success
  EXPECT_EQ((*c)->fetchSTSToken(), errSTSFetchHighFrequency);
  // The list is 1h, 1s, 2s, 4s, 8s: neither the fetch after the success nor the refused one asked
  // for a wait.
  EXPECT_EQ(waits.WaitFor(5).size(), 5u);
}

TEST(TokenClientTest, A401FetchesFreshCredentialsAndTriesAgain) {
  FakeLogService fake;
  // The service takes only the fresh token.
  fake.SetJudge([](const fakes::log_service::ReceivedRequest& r) -> std::optional<Reply> {
    if (r.Header("x-ovm-security-token") == "fresh") return std::nullopt;
    return Reply{401, {}, R"({"errorCode":"Unauthorized","errorMessage":"expired"})"};
  });
  int fetches = 0;
  auto token = [&]() -> base::Result<STSToken> {
    // Creation uses the first call, so the request starts with the stale token and the 401
    // triggers the second call.
    return STSToken{"id", "secret", fetches++ == 0 ? "stale" : "fresh",
                    std::chrono::system_clock::now() + 2h};
  };
  auto shutdown = std::make_shared<Signal>();
  auto c = CreateTokenAutoUpdateClient(fake.endpoint(), token, shutdown);
  ASSERT_TRUE(c);
  LogGroup g;
  g.Logs.push_back(Log{1, {{"k", "v", {}}}, {}});
  EXPECT_FALSE((*c)->PutLogs("proj", "app", g));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("x-ovm-security-token"), "stale");
  EXPECT_EQ(reqs[1].Header("x-ovm-security-token"), "fresh");

  // Other refusals are attempted once and returned as they are.
  for (int status : {403, 400}) {
    fake.SetJudge({});
    fake.Script({Reply{status, {}, R"({"errorCode":"No","errorMessage":"no"})"}});
    size_t before = fake.RequestCount();
    base::Error err = (*c)->PutLogs("proj", "app", g);
    auto e = base::AsShared<Error>(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->HTTPCode, status);
    EXPECT_EQ(fake.RequestCount() - before, 1u);
  }
  shutdown->Close();
}

// Creation calls the token function itself, so its error comes back in place of a client.
TEST(TokenClientTest, AFailingTokenFunctionMakesNoClient) {
  auto c = CreateTokenAutoUpdateClient(
      "http://127.0.0.1:1",
      []() -> base::Result<STSToken> { return base::Fail(base::NewError("x")); },
      std::make_shared<Signal>());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "x");
}

}  // namespace
}  // namespace logservicesdk
