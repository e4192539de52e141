// The token client's management and reading operations: each attempt goes to the wrapped
// client, and only a refusal of the credentials (a service Error with status 401) after which
// fresh credentials were fetched is tried again, three attempts at most.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "logservice-sdk/diag_logger.h"
#include "logservice-sdk/manage_test_support.h"
#include "logservice-sdk/models/resources.h"
#include "logservice-sdk/models/tags.h"
#include "logservice-sdk/token_client.h"

namespace logservicesdk {
namespace {

using namespace std::chrono_literals;
using fakes::log_service::Reply;
using testing::ManageHarness;

const Reply kExpired{401, {}, R"({"errorCode":"Unauthorized","errorMessage":"token expired"})"};

// A token client around the harness's client, on a fake clock. The n-th fetch (1, 2, ...)
// brings "tok<n>" and then lets `gap` pass, so that the next fetch starts that much later; the
// fetches listed in `failing` fail instead. The refresh thread waits until the test ends.
class TokenRetryTest : public ::testing::Test {
 protected:
  void SetUp() override { client = make(3); }
  void TearDown() override {
    shutdown->Close();
    client.reset();
  }

  std::shared_ptr<TokenAutoUpdateClient> make(int maxTryTimes) {
    h.client->SecurityToken = "tok0";
    TokenClientHooks hooks;
    hooks.clock = &clock;
    hooks.logger = log;
    hooks.wait = [this](std::chrono::nanoseconds d, const Signal* until, std::stop_token stop) {
      if (!until) {  // the back-off before a fetch after failed ones: over at once
        clock.Advance(d);
        return false;
      }
      return until->WaitFor(24h, stop);
    };
    auto fetch = [this]() -> base::Result<STSToken> {
      std::lock_guard lock(mu);
      int n = ++fetches;
      clock.Advance(gap);
      if (failing.contains(n)) return base::Fail(base::NewError("token source down"));
      std::string tok = "tok" + std::to_string(n);
      return STSToken{"id", "secret", tok, clock.Now() + 1h};
    };
    return std::make_shared<TokenAutoUpdateClient>(h.client, shutdown, fetch, clock.Now() + 1h,
                                                   hooks, maxTryTimes);
  }

  int fetchCount() {
    std::lock_guard lock(mu);
    return fetches;
  }
  std::vector<std::vector<std::string>> warnings() const {
    std::vector<std::vector<std::string>> out;
    for (auto& r : log->Records()) {
      if (r.size() >= 2 && r[0] == "level" && r[1] == "warn") out.push_back(r);
    }
    return out;
  }

  ManageHarness h;
  base::FakeClock clock;
  std::shared_ptr<MemoryDiagLogger> log = std::make_shared<MemoryDiagLogger>();
  SignalPtr shutdown = std::make_shared<Signal>();
  std::mutex mu;  // guards fetches, gap, failing
  int fetches = 0;
  std::chrono::milliseconds gap = 1s;
  std::set<int> failing;
  std::shared_ptr<TokenAutoUpdateClient> client;
};

TEST_F(TokenRetryTest, RefusedTokensAreFetchedAgainAndTried) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;  // one per attempt
    std::chrono::milliseconds gap;
    std::set<int> failing;  // fetches that fail
    size_t attempts;
    int fetches;  // calls of the token function
    int status;   // of the returned error; 0: success
    size_t warnings;
    std::string lastWarning;  // a text the last warning holds
  } cases[] = {
      {"success", {{200, {}, "{}"}}, 1s, {}, 1, 0, 0, 0, ""},
      {"401 then success", {kExpired, {200, {}, R"({"name":"r"})"}}, 1s, {}, 2, 1, 0, 0, ""},
      // The second fetch would start less than a second after the first: refused.
      {"second 401 too soon",
       {kExpired, kExpired, {200, {}, "{}"}},
       999ms,
       {},
       2,
       1,
       401,
       1,
       "sts token fetch frequency is too high"},
      {"second 401 a second later", {kExpired, kExpired, {200, {}, "{}"}}, 1s, {}, 3, 2, 0, 0, ""},
      // The limit: the third 401 ends the call although its fetch succeeded.
      {"three 401s", {kExpired, kExpired, kExpired, {200, {}, "{}"}}, 1s, {}, 3, 3, 401, 0, ""},
      {"401 and the token source fails",
       {kExpired, {200, {}, "{}"}},
       1s,
       {1},
       1,
       1,
       401,
       2,
       "token source down"},
      // A 401 without the service's error body is still a refused token.
      {"401 with an HTML body",
       {{401, {}, "<html/>", "text/html"}, {200, {}, "{}"}},
       1s,
       {},
       2,
       1,
       0,
       0,
       ""},
      {"403", {{403, {}, R"({"errorCode":"Denied"})"}}, 1s, {}, 1, 0, 403, 0, ""},
      {"404", {{404, {}, R"({"errorCode":"ResourceNotExist"})"}}, 1s, {}, 1, 0, 404, 0, ""},
      {"500", {{500, {}, R"({"errorCode":"InternalServerError"})"}}, 1s, {}, 1, 0, 500, 0, ""},
      // The status received decides, not a code the body claims.
      {"403 claiming 401",
       {{403, {}, R"({"httpCode":401,"errorCode":"Denied"})"}},
       1s,
       {},
       1,
       0,
       403,
       0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shutdown->Close();
    client.reset();
    shutdown = std::make_shared<Signal>();
    log = std::make_shared<MemoryDiagLogger>();
    {
      std::lock_guard lock(mu);
      fetches = 0;
      gap = c.gap;
      failing = c.failing;
    }
    client = make(3);
    (void)h.Take();
    h.fake.Script(c.replies);

    auto got = client->GetResource("r");

    auto sent = h.Take();
    ASSERT_EQ(sent.size(), c.attempts);
    // Each attempt after a fetch carries that fetch's credentials.
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].Header("x-ovm-security-token"), "tok" + std::to_string(i)) << i;
    }
    EXPECT_EQ(fetchCount(), c.fetches);
    if (c.status == 0) {
      EXPECT_FALSE(got.err) << got.err.Text();
    } else {
      const Error* e = AsServiceError(got.err);
      ASSERT_NE(e, nullptr) << got.err.Text();
      EXPECT_EQ(e->HTTPCode, c.status);
      EXPECT_EQ(got.value.Name, "");
    }
    auto warned = warnings();
    ASSERT_EQ(warned.size(), c.warnings);
    if (!c.lastWarning.empty()) {
      std::string text;
      for (const auto& e : warned.back()) text += e + "\n";
      EXPECT_NE(text.find("fetch sts token error : "), std::string::npos) << text;
      EXPECT_NE(text.find(c.lastWarning), std::string::npos) << text;
      // The second warning names the attempt's error as well.
      EXPECT_NE(text.find("operation error : "), std::string::npos) << text;
      EXPECT_NE(text.find("token expired"), std::string::npos) << text;
    }
  }
}

// Whatever an operation returns comes whole from its last attempt.
TEST_F(TokenRetryTest, ResultsComeFromOneAttempt) {
  auto retriedOnce = [&](Reply second) { h.fake.Script({kExpired, std::move(second)}); };

  retriedOnce({200, {}, "{}"});
  EXPECT_FALSE(client->DeleteResource("r"));

  retriedOnce({200, {}, R"({"name":"r2","type":"t"})"});
  auto got = client->GetResource("r");
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.value.Name, "r2");

  retriedOnce({200, {}, "plain text"});
  auto text = client->GetResourceString("r");
  EXPECT_FALSE(text.err);
  EXPECT_EQ(text.value, "plain text");

  retriedOnce({200, {}, R"({"items":[{"name":"a"}],"count":1,"total":4})"});
  auto listed = client->ListResource("", "", 0, 1);
  EXPECT_FALSE(listed.err);
  ASSERT_EQ(listed.value.ResourceList.size(), 1u);
  EXPECT_EQ(listed.value.Count, 1);
  EXPECT_EQ(listed.value.Total, 4);

  retriedOnce({200, {}, R"({"nextToken":"n2","tagResources":[{"tagKey":"k"}]})"});
  auto tags = client->ListTagResources("proj", "x", {}, {}, "");
  EXPECT_FALSE(tags.err);
  EXPECT_EQ(tags.value.NextToken, "n2");
  ASSERT_EQ(tags.value.TagResource.size(), 1u);

  // A second attempt that decodes only in part returns that part with its client error, and
  // is not tried again.
  retriedOnce({200, {}, R"({"name":5,"type":"t"})"});
  auto partial = client->GetResource("r");
  const Error* e = AsServiceError(partial.err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->HTTPCode, kClientErrorHTTPCode);
  EXPECT_EQ(partial.value.Type, "t");

  EXPECT_EQ(fetchCount(), 6);
  EXPECT_EQ(h.Take().size(), 12u);
}

TEST_F(TokenRetryTest, FailuresOtherThanARefusedTokenEndTheCall) {
  // The exchange itself fails: one attempt, no fetch.
  h.fake.Stop();
  base::Error down = client->DeleteResource("r");
  ASSERT_TRUE(down);
  EXPECT_EQ(AsServiceError(down), nullptr);
  EXPECT_EQ(fetchCount(), 0);
  h.fake.Start();

  // The write path turns a 401 it could not read into a client error (status -1): not a
  // refused token, so not tried again.
  (void)h.Take();
  h.fake.Script({{401, {}, "<html/>", "text/html"}, {200, {}, "{}"}});
  LogGroup g;
  g.Logs.push_back(Log{1, {{"k", "v", {}}}, {}});
  base::Error unread = client->PutLogs("proj", "app", g);
  const Error* e = AsServiceError(unread);
  ASSERT_NE(e, nullptr) << unread.Text();
  EXPECT_EQ(e->HTTPCode, kClientErrorHTTPCode);
  EXPECT_EQ(h.Take().size(), 1u);

  // A 401 reply the handle path could not read comes back as a BadResponseError with that
  // status: not the service's Error, so not tried again.
  h.fake.Script({{401, {}, "<html/>", "text/html"}, {200, {}, "{}"}});
  base::Error deleted = client->DeleteProject("proj");
  const auto* bad = base::As<BadResponseError>(deleted);
  ASSERT_NE(bad, nullptr) << deleted.Text();
  EXPECT_EQ(bad->HTTPCode, 401);
  EXPECT_EQ(h.Take().size(), 1u);

  // Only the library's Error itself with status 401 is a refused token, not one wrapped in
  // another error.
  EXPECT_FALSE(client->processError(
      base::Wrap(base::MakeError<Error>(401, "Unauthorized", "expired", ""), "listing")));
  EXPECT_FALSE(client->processError(base::NewError("401")));
  EXPECT_EQ(fetchCount(), 0);
}

// Calls refused together: the first fetch is taken, every other one within the second is
// refused, so at most one call tries again. The loop itself takes no lock.
TEST_F(TokenRetryTest, OfCallsRefusedTogetherOnlyOneFetchesAndTriesAgain) {
  {
    std::lock_guard lock(mu);
    gap = 0s;  // the clock stands still: every later fetch is too soon
  }
  h.fake.SetJudge([](const fakes::log_service::ReceivedRequest& r) -> std::optional<Reply> {
    if (r.Header("x-ovm-security-token") == "tok0") return kExpired;
    return Reply{200, {}, R"({"name":"r"})"};
  });
  constexpr int kCalls = 4;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCalls; ++i) {
      callers.emplace_back([&] {
        if (!client->GetResource("r").err) ++ok;
      });
    }
  }
  EXPECT_EQ(fetchCount(), 1);
  auto sent = h.Take();
  EXPECT_LE(sent.size(), static_cast<size_t>(kCalls + 1));
  EXPECT_GE(ok.load(), 1);
  // Every call that failed met its 401 on its only attempt.
  size_t refused = 0;
  for (const auto& r : sent) refused += r.Header("x-ovm-security-token") == "tok0";
  EXPECT_EQ(static_cast<size_t>(ok.load()) + refused, sent.size());
}

TEST_F(TokenRetryTest, AfterCloseOperationsStillReachTheService) {
  EXPECT_FALSE(client->Close());
  h.fake.Script({kExpired, {200, {}, R"({"name":"r"})"}});
  auto got = client->GetResource("r");
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.value.Name, "r");
  EXPECT_EQ(fetchCount(), 1);
}

TEST_F(TokenRetryTest, NoAttemptsGiveEmptyResultsAndNoError) {
  auto none = make(0);
  h.fake.SetDefault({200, {}, R"({"name":"r","items":[{}],"tagResources":[{}]})"});
  EXPECT_FALSE(none->DeleteResource("r"));
  auto got = none->GetResource("r");
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.value.Name, "");
  auto tags = none->ListTagResources("proj", "x", std::vector<std::string>{"a"}, {}, "");
  EXPECT_FALSE(tags.err);
  EXPECT_TRUE(tags.value.TagResource.empty());
  EXPECT_EQ(h.fake.RequestCount(), 0u);
}

}  // namespace
}  // namespace logservicesdk
