/*
 * Runs a table of job calls through the token-refreshing client against a scripted fake service.
 * For each case the fake first answers 401 and then 200, and the loop checks that exactly two
 * requests went out, alike in method, target and body, the second one carrying the newest token.
 * The cases share one client, one fake clock and one token counter, so the clock has to move on
 * before each of them.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/time/clock.h"
#include "logservice-sdk/jobs.h"
#include "logservice-sdk/manage_test_support.h"
#include "logservice-sdk/token_client.h"

namespace logservicesdk {
namespace {

using FakeReply = fakes::log_service::Reply;

// Every job operation of the token-refreshing client: refused once with 401, it is made again,
// the same request with the fresh credentials, and its results come from the second attempt.
TEST(JobsTokenClientTest, RefusedJobCallsAreRepeatedWithFreshCredentials) {
  testing::ManageHarness h;  // its HTTP client reaches the fake for every host
  base::FakeClock clock;
  // Numbers the tokens handed out, so that the token seen in a request tells which fetch it came
  // from.
  std::atomic<int> fetches = 0;
  auto token = [&]() -> base::Result<STSToken> {
    int n = ++fetches;
    // The expiry lies two hours ahead on the fake clock, while the whole table moves that clock by
    // well under a minute. The refreshes seen here therefore come from the 401 replies and not
    // from tokens running out.
    return STSToken{"id", "secret", "tok" + std::to_string(n), clock.Now() + std::chrono::hours(2)};
  };
  TokenClientHooks hooks;
  hooks.clock = &clock;
  auto shutdown = std::make_shared<Signal>();
  auto made = CreateTokenAutoUpdateClient("http://logs.test", token, shutdown, hooks);
  ASSERT_TRUE(made);
  // The first star unwraps the result, the second the pointer it holds.
  TokenAutoUpdateClient& t = **made;
  // Has to come before the first job call: without it the requests to logs.test would not go
  // through the harness to the fake.
  t.SetHTTPClient(h.client->HTTPClient);

  // These values come back in the expected target of the instance listing: start=1, end=2,
  // offset=0, size=5 and state=FAILED.
  InstanceStatus status{.FromTime = 1, .ToTime = 2, .Offset = 0, .Size = 5, .State = "FAILED"};
  Ingestion ingestion;
  ingestion.Name = "i1";
  Export exportJob;
  exportJob.Name = "e1";
  ScheduledSQL sql;
  sql.Name = "s1";
  sql.Configuration = std::make_shared<ScheduledSQLConfiguration>();
  sql.Configuration->FromTime = 1451577601;

  // The calls capture the locals by reference and run inside this function, so the captured
  // objects are still alive. The expected targets list their query keys in ascending order,
  // whatever the order of the arguments.
  struct Case {
    std::string name;
    std::string request;  // method and target
    std::string reply;
    std::function<base::Error()> call;  // checks the results; gives the error
  } cases[] = {
      {"CreateIngestion", "POST /jobs", "", [&] { return t.CreateIngestion("proj", ingestion); }},
      {"UpdateIngestion", "PUT /jobs/i1", "", [&] { return t.UpdateIngestion("proj", ingestion); }},
      {"GetIngestion", "GET /jobs/i1", R"({"name":"i1"})",
       [&] {
         auto r = t.GetIngestion("proj", "i1");
         EXPECT_EQ(r.value.Name, "i1");
         return r.err;
       }},
      {"ListIngestion",
       "GET /jobs?displayName=d&jobName=n&jobType=Ingestion&logstore=ls&offset=1&size=2",
       R"({"total":4,"count":1,"results":[{"name":"i1"}]})",
       [&] {
         auto r = t.ListIngestion("proj", "ls", "n", "d", 1, 2);
         EXPECT_EQ(r.value.Total, 4);
         EXPECT_EQ(r.value.Results.size(), 1u);
         return r.err;
       }},
      {"DeleteIngestion", "DELETE /jobs/i1", "", [&] { return t.DeleteIngestion("proj", "i1"); }},
      {"CreateExport", "POST /jobs", "", [&] { return t.CreateExport("proj", exportJob); }},
      {"UpdateExport", "PUT /jobs/e1", "", [&] { return t.UpdateExport("proj", exportJob); }},
      {"GetExport", "GET /jobs/e1", R"({"name":"e1"})",
       [&] {
         auto r = t.GetExport("proj", "e1");
         EXPECT_EQ(r.value.Name, "e1");
         return r.err;
       }},
      {"ListExport", "GET /jobs?displayName=d&jobName=n&jobType=Export&logstore=ls&offset=1&size=2",
       R"({"total":3,"count":0,"results":[]})",
       [&] {
         auto r = t.ListExport("proj", "ls", "n", "d", 1, 2);
         // The total is read on its own: it stays 3 though the page holds no results.
         EXPECT_EQ(r.value.Total, 3);
         return r.err;
       }},
      {"DeleteExport", "DELETE /jobs/e1", "", [&] { return t.DeleteExport("proj", "e1"); }},
      {"CreateScheduledSQL", "POST /jobs", "", [&] { return t.CreateScheduledSQL("proj", sql); }},
      {"DeleteScheduledSQL", "DELETE /jobs/s1", "",
       [&] { return t.DeleteScheduledSQL("proj", "s1"); }},
      {"UpdateScheduledSQL", "PUT /jobs/s1", "", [&] { return t.UpdateScheduledSQL("proj", sql); }},
      {"GetScheduledSQL", "GET /jobs/s1", R"({"name":"s1"})",
       [&] {
         auto r = t.GetScheduledSQL("proj", "s1");
         EXPECT_EQ(r.value.Name, "s1");
         return r.err;
       }},
      {"ListScheduledSQL", "GET /jobs?displayName=d&jobName=n&jobType=ScheduledSQL&offset=1&size=2",
       R"({"total":2,"count":2})",
       [&] {
         auto r = t.ListScheduledSQL("proj", "n", "d", 1, 2);
         // The reply has no results member at all, and the call must still succeed.
         EXPECT_EQ(r.value.Count, 2);
         return r.err;
       }},
      {"GetScheduledSQLJobInstance", "GET /jobs/s1/jobinstances/x?result=true",
       R"({"instanceId":"x"})",
       [&] {
         auto r = t.GetScheduledSQLJobInstance("proj", "s1", "x", true);
         EXPECT_EQ(r.value.InstanceId, "x");
         return r.err;
       }},
      {"ModifyScheduledSQLJobInstanceState", "PUT /jobs/s1/jobinstances/x?state=RUNNING", "",
       [&] { return t.ModifyScheduledSQLJobInstanceState("proj", "s1", "x", "RUNNING"); }},
      {"ListScheduledSQLJobInstances",
       "GET /jobs/s1/jobinstances?end=2&jobType=ScheduledSQL&offset=0&size=5&start=1&state=FAILED",
       R"({"total":1,"count":1,"results":[{"instanceId":"x"}]})",
       [&] {
         auto r = t.ListScheduledSQLJobInstances("proj", "s1", status);
         EXPECT_EQ(r.value.Results.size(), 1u);
         return r.err;
       }},
  };
  const FakeReply refused{401, {}, R"({"errorCode":"Unauthorized","errorMessage":"expired"})"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Advance(std::chrono::seconds(2));  // fetches closer than a second are refused
    (void)h.Take();
    // Replies are used in order: the first attempt meets the refusal, the second the success.
    h.fake.Script({refused, FakeReply{200, {}, c.reply}});
    base::Error err = c.call();
    EXPECT_FALSE(err) << err.Text();
    auto reqs = h.Take();
    // Stops the test on a wrong count, since both entries are indexed below.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method + " " + testing::TargetOf(reqs[0]), c.request);
    EXPECT_EQ(reqs[1].method, reqs[0].method);
    EXPECT_EQ(testing::TargetOf(reqs[1]), testing::TargetOf(reqs[0]));
    EXPECT_EQ(reqs[1].body, reqs[0].body);
    // Read after the call, so it names the latest fetch: if the first attempt used tok3 and the
    // refusal led to one more fetch, tok4 is expected here.
    EXPECT_EQ(reqs[1].Header("x-ovm-security-token"), "tok" + std::to_string(fetches.load()));
  }
  // Signals the client while the clock and the counter that the token function refers to still
  // exist.
  shutdown->Close();
}

}  // namespace
}  // namespace logservicesdk
