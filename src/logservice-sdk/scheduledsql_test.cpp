/*
 * Checks the scheduled SQL calls: the requests they send, the arguments they refuse before
 * sending, and how replies and failures come back. Job builders supply the inputs, and the
 * expected JSON bodies are assembled from a shared configuration prefix, so a change to the
 * builders or to the encoding has to be matched there. Golden rows compare whole requests, the
 * refusal tests ask the harness for the requests it recorded, and the reply test scripts the fake
 * service before each call.
 */
#include <gtest/gtest.h>

#include "logservice-sdk/client.h"
#include "logservice-sdk/jobs.h"
#include "logservice-sdk/jobs_test_support.h"
#include "logservice-sdk/manage_test_support.h"

namespace logservicesdk {
namespace {

using FakeReply = fakes::log_service::Reply;
using testing::ExpectClientError;
using testing::ExpectServiceError;
using testing::GoldenRow;
using testing::ManageHarness;

// The project becomes the first label of the host, so the calls below must pass "proj" to match.
constexpr const char* kHost = "proj.logs.test";

// Leaves out the schedule and the parameters, which makes it the minimal job. Configuration is a
// shared pointer: a copied job shares it with the original, so a write through one is seen through
// the other.
ScheduledSQL job(int64_t from, int64_t to) {
  ScheduledSQL s;
  s.Name = "sql1";
  s.DisplayName = "SQL";
  s.Type = JobTypeScheduledSQL;
  s.Configuration = std::make_shared<ScheduledSQLConfiguration>();
  s.Configuration->SourceLogStore = "src";
  s.Configuration->Script = "* | select count(1) as n";
  s.Configuration->FromTime = from;
  s.Configuration->ToTime = to;
  return s;
}

// The job with its optional parts filled in. Its start is the smallest one that creation accepts,
// one second past the limit, and the end of 0 makes it endless.
ScheduledSQL scheduledJob() {
  ScheduledSQL s = job(1451577601, 0);
  s.Schedule = std::make_shared<Schedule>();
  s.Schedule->Type = "FixedRate";
  s.Schedule->Interval = "1m";
  s.Configuration->Parameters = std::make_shared<ScheduledSQLParameters>();
  s.Configuration->Parameters->TimeKey = "t";
  return s;
}

// Stops after a comma in the middle of the configuration object, so whatever is appended must
// continue with "fromTime" and close the object. Unset texts and numbers are written out as "" and
// 0, not dropped.
constexpr const char* kConfigPrefix =
    R"({"sourceLogstore":"src","destProject":"","destEndpoint":"","destLogstore":"",)"
    R"("script":"* | select count(1) as n","sqlType":"","resourcePool":"","roleArn":"",)"
    R"("destRoleArn":"","fromTimeExpr":"","toTimeExpr":"","maxRunTimeInSeconds":0,)"
    R"("maxRetries":0,)";
// Without schedule: "schedule" null; without parameters: no "parameters".
const std::string kUpdateBody =
    std::string(R"({"name":"sql1","displayName":"SQL","description":"","status":"",)"
                R"("scheduleId":"","configuration":)") +
    kConfigPrefix +
    R"("fromTime":0,"toTime":0,"dataFormat":""},"schedule":null,"type":"ScheduledSQL"})";
// Serves twice: as the body that creation must send, and as a reply that must decode and encode
// back to the same bytes.
const std::string kCreateBody =
    std::string(R"({"name":"sql1","displayName":"SQL","description":"","status":"",)"
                R"("scheduleId":"","configuration":)") +
    kConfigPrefix +
    R"("fromTime":1451577601,"toTime":0,"dataFormat":"","parameters":{"timeKey":"t"}},)"
    R"("schedule":{"type":"FixedRate","interval":"1m","cronExpression":"","delay":0,)"
    R"("dayOfWeek":0,"hour":0,"runImmediately":false},"type":"ScheduledSQL"})";

TEST(ScheduledSQLGoldenTest, EveryOperationSendsItsRequest) {
  ManageHarness h;
  // The two filters differ in whether State is set, which decides whether the state key appears in
  // the target. Their four numbers are distinct within a filter's used order of keys, so a swapped
  // start and end would show.
  InstanceStatus failed{.FromTime = 100, .ToTime = 200, .Offset = 0, .Size = 10, .State = "FAILED"};
  InstanceStatus any{.FromTime = 1, .ToTime = 2, .Offset = 3, .Size = 4, .State = ""};
  // The targets list query keys alphabetically, not in the order the client adds them: displayName
  // comes before jobName, and end before start. Names are escaped as UTF-8 bytes, so "ü" becomes
  // %C3%BC.
  h.CheckAll({
      {.name = "CreateScheduledSQL",
       .call = [](Client& c) { return c.CreateScheduledSQL("proj", scheduledJob()); },
       .method = "POST",
       .host = kHost,
       .target = "/jobs",
       .headers = HeaderSet::JSONBody,
       .body = kCreateBody},
      {.name = "UpdateScheduledSQL checks no times",
       .call = [](Client& c) { return c.UpdateScheduledSQL("proj", job(0, 0)); },
       .method = "PUT",
       .host = kHost,
       .target = "/jobs/sql1",
       .headers = HeaderSet::JSONBody,
       .body = kUpdateBody},
      {.name = "DeleteScheduledSQL",
       .call = [](Client& c) { return c.DeleteScheduledSQL("proj", "sql/1"); },
       .method = "DELETE",
       .host = kHost,
       .target = "/jobs/sql%2F1",
       .headers = HeaderSet::EmptyBody},
      {.name = "GetScheduledSQL",
       .call = [](Client& c) { return c.GetScheduledSQL("proj", "sql1").err; },
       .method = "GET",
       .host = kHost,
       .target = "/jobs/sql1",
       .headers = HeaderSet::EmptyBody},
      {.name = "ListScheduledSQL without filters",
       .call = [](Client& c) { return c.ListScheduledSQL("proj", "", "", 0, 10).err; },
       .method = "GET",
       .host = kHost,
       .target = "/jobs?jobName=&jobType=ScheduledSQL&offset=0&size=10",
       .headers = HeaderSet::EmptyBody},
      {.name = "ListScheduledSQL with a display name",
       .call = [](Client& c) { return c.ListScheduledSQL("proj", "a b", "ü", 20, 10).err; },
       .method = "GET",
       .host = kHost,
       .target = "/jobs?displayName=%C3%BC&jobName=a+b&jobType=ScheduledSQL&offset=20&size=10",
       .headers = HeaderSet::EmptyBody},
      {.name = "GetScheduledSQLJobInstance",
       .call =
           [](Client& c) { return c.GetScheduledSQLJobInstance("proj", "sql1", "i/1", true).err; },
       .method = "GET",
       .host = kHost,
       .target = "/jobs/sql1/jobinstances/i%2F1?result=true",
       .headers = HeaderSet::EmptyBody},
      {.name = "GetScheduledSQLJobInstance without the result",
       .call =
           [](Client& c) { return c.GetScheduledSQLJobInstance("proj", "sql1", "i1", false).err; },
       .method = "GET",
       .host = kHost,
       .target = "/jobs/sql1/jobinstances/i1?result=false",
       .headers = HeaderSet::EmptyBody},
      {.name = "ModifyScheduledSQLJobInstanceState",
       .call =
           [](Client& c) {
             return c.ModifyScheduledSQLJobInstanceState("proj", "sql1", "i1", "RUNNING");
           },
       .method = "PUT",
       .host = kHost,
       .target = "/jobs/sql1/jobinstances/i1?state=RUNNING",
       .headers = HeaderSet::EmptyBody},
      {.name = "ListScheduledSQLJobInstances with a state",
       .call =
           [failed](Client& c) {
             return c.ListScheduledSQLJobInstances("proj", "sql1", failed).err;
           },
       .method = "GET",
       .host = kHost,
       .target = "/jobs/sql1/jobinstances?end=200&jobType=ScheduledSQL&offset=0&size=10&start=100"
                 "&state=FAILED",
       .headers = HeaderSet::EmptyBody},
      {.name = "ListScheduledSQLJobInstances for any state",
       .call = [any](Client& c) { return c.ListScheduledSQLJobInstances("proj", "sql1", any).err; },
       .method = "GET",
       .host = kHost,
       .target = "/jobs/sql1/jobinstances?end=2&jobType=ScheduledSQL&offset=3&size=4&start=1",
       .headers = HeaderSet::EmptyBody},
  });
}

// The cases sit on both sides of each limit: the start at and just past 1451577600, and the end
// after, equal to and before the start. The row of zeros shows that an end of 0 does not excuse a
// missing start.
TEST(ScheduledSQLTest, CreationNeedsATimeRangeAfterTheEarliestStart) {
  struct Case {
    int64_t from, to;
    bool sent;
  } cases[] = {
      {1451577601, 0, true},
      {1451577601, 1451577602, true},
      {1451577600, 0, false},
      {1451577600, 1451577700, false},
      {1451577700, 1451577700, false},
      {1451577700, 1451577699, false},
      {0, 0, false},
  };
  ManageHarness h;
  for (const auto& c : cases) {
    base::Error err = h.client->CreateScheduledSQL("proj", job(c.from, c.to));
    // Take also clears what was recorded: the first two cases each send a request, and each must
    // count exactly one.
    EXPECT_EQ(h.Take().size(), c.sent ? 1u : 0u) << c.from << " " << c.to;
    if (c.sent) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    // The loop reaches this point for refused cases alone, and the text below is worth comparing
    // only if there is an error.
    ASSERT_TRUE(err);
    // Refused before sending, as a plain failure rather than the service's error record.
    EXPECT_EQ(AsServiceError(err), nullptr);
    // The message repeats the caller's two numbers unchanged, including zeros.
    EXPECT_EQ(err.Text(), "invalid fromTime: " + std::to_string(c.from) +
                              " toTime: " + std::to_string(c.to) +
                              ", please ensure fromTime more than 1451577600");
  }
  // With the pointer reset, the client must neither dereference it nor send the job. It counts
  // both times as 0 and refuses, as it does for the last row above.
  ScheduledSQL bare = job(0, 0);
  bare.Configuration.reset();
  EXPECT_TRUE(h.client->CreateScheduledSQL("proj", bare));
  EXPECT_TRUE(h.Take().empty());
}

TEST(ScheduledSQLTest, OnlyTheRunningStateMayBeSet) {
  ManageHarness h;
  // Near misses of the accepted word: wrong case, another state, nothing at all, and a trailing
  // space. They show that the state is neither trimmed nor folded before it is compared.
  for (std::string state : {"running", "FAILED", "", "RUNNING "}) {
    base::Error err = h.client->ModifyScheduledSQLJobInstanceState("proj", "j", "i", state);
    ExpectClientError(err, "Invalid state: " + state + ", state must be RUNNING.");
  }
  // Checked once after the loop, so a request sent for any of the four states would be found here.
  EXPECT_TRUE(h.Take().empty());
}

TEST(ScheduledSQLReplyTest, ReadsDecodeAndFailuresKeepTheirKind) {
  ManageHarness h;
  h.fake.Script({FakeReply{200, {}, kCreateBody}});
  auto got = h.client->GetScheduledSQL("proj", "sql1");
  ASSERT_FALSE(got.err) << got.err.Text();
  // Comparing the encoded text covers the nested schedule, configuration and parameters in one
  // step, including the fields that are empty or zero.
  EXPECT_EQ(*Marshal(got.value), kCreateBody);

  h.fake.Script(
      {FakeReply{200,
                 {},
                 R"({"total":5,"count":1,"results":[{"instanceId":"i1","state":"RUNNING",)"
                 R"("createTimeInMillis":1700000000000,"errorCode":"","summary":"ok"}]})"}});
  // The default status is enough here, because the scripted reply does not depend on the query.
  auto instances = h.client->ListScheduledSQLJobInstances("proj", "sql1", InstanceStatus{});
  ASSERT_FALSE(instances.err) << instances.err.Text();
  EXPECT_EQ(instances.value.Total, 5);
  EXPECT_EQ(instances.value.Count, 1);
  // The size must be settled before element 0 is read below.
  ASSERT_EQ(instances.value.Results.size(), 1u);
  // Milliseconds since 1970 do not fit in 32 bits, so this value also shows that the field is not
  // narrowed.
  EXPECT_EQ(instances.value.Results[0].CreateTimeInMillis, 1700000000000);
  // The reply left out the schedule time, the update time and the error message. They come back as
  // 0 and "", so after decoding a missing key cannot be told from an empty one.
  EXPECT_EQ(*Marshal(instances.value.Results[0]),
            R"({"instanceId":"i1","createTimeInMillis":1700000000000,"scheduleTimeInMillis":0,)"
            R"("updateTimeInMillis":0,"state":"RUNNING","errorCode":"","errorMessage":"",)"
            R"("summary":"ok"})");

  // A reply that is not JSON: a client error and the empty record.
  h.fake.Script({FakeReply{200, {}, "]"}});
  auto bad = h.client->GetScheduledSQLJobInstance("proj", "sql1", "i1", false);
  ExpectClientError(bad.err);
  EXPECT_EQ(bad.value.InstanceId, "");

  // The refusal's body has no request id. The expected "q1" comes from the header.
  h.fake.Script({FakeReply{404,
                           {{"x-log-requestid", "q1"}},
                           R"({"errorCode":"JobNotExist","errorMessage":"sql1 missing"})"}});
  auto missing = h.client->ListScheduledSQL("proj", "sql1", "", 0, 10);
  ExpectServiceError(missing.err, 404, "JobNotExist", "sql1 missing", "q1");
  // A refusal leaves the list empty, so a caller that looks at Results alone would take it for no
  // matches.
  EXPECT_TRUE(missing.value.Results.empty());
}

}  // namespace
}  // namespace logservicesdk
