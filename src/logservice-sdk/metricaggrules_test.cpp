/*
 * Tests the conversion of a metric aggregation rule set into the ETL job that stores it and back,
 * and then the client operations that rest on that conversion. The first tests call
 * createMetricAggRulesConfig and castEtlToMetricAggRules directly, on rule sets built field by
 * field or on hand-written rule texts. The golden and reply tests go through a client held by
 * ManageHarness, checking the requests it sends and how it takes scripted replies. Expected JSON
 * is compared as exact text, so key order, number form and the choice between an omitted and an
 * empty member all count.
 */
#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "logservice-sdk/client.h"
#include "logservice-sdk/jobs.h"
#include "logservice-sdk/jobs_test_support.h"
#include "logservice-sdk/manage_test_support.h"
#include "support/scoped.h"

namespace logservicesdk {
namespace {

using FakeReply = fakes::log_service::Reply;

// Source and destination fields hold different values, so a conversion that mixes up the two sides
// fails a comparison. EndUnixTime is 0 on purpose of coverage: the stored text must still carry
// "to_unixtime":0 rather than drop the member.
MetricAggRules ruleSet() {
  MetricAggRules r;
  r.ID = "cpu-rules";
  r.Name = "CPU";
  r.Desc = "per host";
  r.SrcStore = "metrics-raw";
  r.SrcAccessKeyID = "src-id";
  r.SrcAccessKeySecret = "src-secret";
  r.DestEndpoint = "dest.example";
  r.DestProject = "dest-project";
  r.DestStore = "metrics";
  r.DestAccessKeyID = "dest-id";
  r.DestAccessKeySecret = "dest-secret";
  MetricAggRuleItem item;
  item.Name = "r1";
  item.QueryType = "sql";
  item.Query = "* | select host, avg(cpu) as cpu";
  item.TimeName = "t";
  item.MetricNames = {"cpu"};
  item.LabelNames = {{"host", "host"}};
  item.BeginUnixTime = 1700000000;
  item.EndUnixTime = 0;
  item.Interval = 60;
  item.DelaySeconds = 5;
  r.AggRules.push_back(item);
  return r;
}

// Two start times are in play. The second argument, 1765850000, becomes the job's FromTime, while
// the rule's own BeginUnixTime, 1700000000, appears only inside the parameter text as
// from_unixtime.
TEST(MetricAggRulesTest, StoredAsAResidentEtlJobWithTheRulesAsParameterText) {
  auto made = createMetricAggRulesConfig(ruleSet(), 1765850000);
  ASSERT_TRUE(made) << made.error().Text();
  const ETL& etl = *made;
  EXPECT_EQ(etl.Name, "cpu-rules");
  EXPECT_EQ(etl.DisplayName, "CPU");
  EXPECT_EQ(etl.Description, "per host");
  EXPECT_EQ(etl.Type, "ETL");
  EXPECT_EQ(etl.Schedule.Type, "Resident");
  EXPECT_EQ(etl.Status, "");
  EXPECT_EQ(etl.Configuration.FromTime, 1765850000);
  EXPECT_EQ(etl.Configuration.ToTime, 0);
  EXPECT_EQ(etl.Configuration.Version, 0);
  EXPECT_EQ(etl.Configuration.Logstore, "metrics-raw");
  EXPECT_EQ(etl.Configuration.AccessKeyId, "src-id");
  EXPECT_EQ(etl.Configuration.AccessKeySecret, "src-secret");
  EXPECT_EQ(etl.Configuration.Script, "");
  // Asserted rather than expected, because the next statement indexes the first sink and must not
  // run on an empty list.
  ASSERT_EQ(etl.Configuration.ETLSinks.size(), 1u);
  const ETLSink& sink = etl.Configuration.ETLSinks[0];
  EXPECT_EQ(sink.Name, "ksv-convert-metric");
  EXPECT_EQ(sink.Endpoint, "dest.example");
  EXPECT_EQ(sink.Project, "dest-project");
  EXPECT_EQ(sink.Logstore, "metrics");
  EXPECT_EQ(sink.AccessKeyId, "dest-id");
  EXPECT_EQ(sink.AccessKeySecret, "dest-secret");
  EXPECT_EQ(sink.RoleArn, "");
  EXPECT_EQ(sink.Type, "");
  // The whole map is compared, so an additional parameter fails the test as surely as a wrong one.
  // Inside the rule text Interval 60 travels as granularity and DelaySeconds 5 as delay. The
  // adjacent raw strings join into one text without any whitespace between the pieces.
  std::map<std::string, std::string> want{
      {"ksv.config.job_mode", R"({"type":"ml","source":"ScheduledSQL"})"},
      {"config.ml.scheduled_sql",
       R"({"agg_rules":[{"advanced_query":{"labels":{"host":"host"},"metric_names":["cpu"],)"
       R"("query":"* | select host, avg(cpu) as cpu","time_name":"t","type":"sql"},)"
       R"("rule_name":"r1","schedule_control":{"delay":5,"from_unixtime":1700000000,)"
       R"("granularity":60,"to_unixtime":0}}]})"},
  };
  EXPECT_EQ(etl.Configuration.Parameters, want);
}

// Both sides are compared as Marshal text, which covers whatever Marshal writes without needing an
// equality operator on the records. The start time 1 passed to the conversion has no counterpart
// in the compared text.
TEST(MetricAggRulesTest, ReadsBackWhatItStores) {
  MetricAggRules full = ruleSet();
  // Absent metric names and labels are stored as [] and {}, so they read back (empty).
  MetricAggRules bare = ruleSet();
  bare.AggRules[0].MetricNames.clear();
  bare.AggRules[0].LabelNames.clear();
  MetricAggRules none = ruleSet();
  none.AggRules.clear();
  for (const MetricAggRules& in : {full, bare, none}) {
    auto etl = createMetricAggRulesConfig(in, 1);
    ASSERT_TRUE(etl);
    auto out = castEtlToMetricAggRules(*etl);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*Marshal(*out), *Marshal(in));
  }
  // An empty rule list is stored as null, unlike empty metric names, which are stored as []. The
  // loop above has already shown that this null reads back as a set without rules.
  auto etl = createMetricAggRulesConfig(none, 1);
  ASSERT_TRUE(etl);
  EXPECT_EQ(etl->Configuration.Parameters["config.ml.scheduled_sql"], R"({"agg_rules":null})");
}

// A job with just a name and the rule text. It has no sinks and no job mode parameter, so a
// successful read of it shows that the reader requires neither.
ETL storedJob(std::string rulesText) {
  ETL etl;
  etl.Name = "id";
  etl.Configuration.Parameters["config.ml.scheduled_sql"] = std::move(rulesText);
  return etl;
}

// Both arguments are pasted in as raw JSON, not quoted. A caller can therefore supply a value of
// any kind, such as the text "q" with its own quotes where an object belongs.
std::string ruleWith(std::string_view query, std::string_view control) {
  return std::string(R"({"agg_rules":[{"rule_name":"r","advanced_query":)") + std::string(query) +
         R"(,"schedule_control":)" + std::string(control) + "}]}";
}

// A well-formed query half, and below it a well-formed control half, so that a case can break one
// half and know the error comes from there.
constexpr std::string_view kQuery =
    R"({"type":"sql","query":"q","time_name":"t","metric_names":["m"],"labels":{"a":"b"}})";
constexpr std::string_view kControl =
    R"({"from_unixtime":1,"to_unixtime":2,"granularity":3,"delay":4})";

// The messages are exact, including the final newline. A missing member and a null one both print
// as <nil>, and a text prints without quotes, so from_unixtime "1" is reported as value: 1. A null
// rule fails on rule_name, as if it were an object without members. The case with a numeric name
// also has empty query and control objects, yet the name is what gets reported, so it is checked
// before their members.
TEST(MetricAggRulesTest, StoredRulesOfOtherShapesFailWithTheReadersMessage) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;  // empty: any failure
  } cases[] = {
      {"null metric names",
       ruleWith(R"({"type":"sql","query":"q","time_name":"t","metric_names":null,"labels":{}})",
                kControl),
       "castInterfaceArrayToStringArray is not ok, key: metric_names, value: <nil>\n"},
      {"labels missing",
       ruleWith(R"({"type":"sql","query":"q","time_name":"t","metric_names":[]})", kControl),
       "castInterfaceMapToStringMap is not ok, key: labels, value: <nil>\n"},
      {"name not a text",
       R"({"agg_rules":[{"rule_name":5,"advanced_query":{},"schedule_control":{}}]})",
       "castInterfaceToString is not ok, key: rule_name, value: 5\n"},
      {"query not an object", ruleWith(R"("q")", kControl),
       "castInterfaceToMap is not ok, key: advanced_query, value: q\n"},
      {"time not a number",
       ruleWith(kQuery, R"({"from_unixtime":"1","to_unixtime":2,"granularity":3,"delay":4})"),
       "castInterfaceToInt is not ok, key: from_unixtime, value: 1\n"},
      {"time beyond 64 bits",
       ruleWith(kQuery, R"({"from_unixtime":1e300,"to_unixtime":2,"granularity":3,"delay":4})"),
       "castInterfaceToInt is not ok, key: from_unixtime, value: 1e300\n"},
      {"metric name not a text",
       ruleWith(R"({"type":"sql","query":"q","time_name":"t","metric_names":[1],"labels":{}})",
                kControl),
       "castInterfaceArrayToStringArray is not ok, key: metric_names, value: [1]\n"},
      {"null rule", R"({"agg_rules":[null]})",
       "castInterfaceToString is not ok, key: rule_name, value: <nil>\n"},
      {"no rules parameter", "", ""},
      {"not JSON", "{agg_rules", ""},
      {"rules not an array", R"({"agg_rules":{}})", ""},
      {"rule not an object", R"({"agg_rules":[1]})", ""},
  };
  for (const auto& c : cases) {
    ETL etl = storedJob(c.text);
    // storedJob sets the parameter even for an empty text, so this case has to remove it to test
    // an absent key.
    if (c.name == "no rules parameter") etl.Configuration.Parameters.clear();
    auto out = castEtlToMetricAggRules(etl);
    ASSERT_FALSE(out) << c.name;
    // Cases without a message pin only that the read fails, leaving the wording open.
    if (!c.message.empty()) {
      EXPECT_EQ(out.error().Text(), c.message) << c.name;
    }
  }
}

// Flooring would turn -1.9 into -2, so the expected -1 tells truncation apart from it.
// 9007199254740993 is 2^53 + 1, which a double cannot hold and would round to 9007199254740992, so
// a whole number must not pass through a double on its way to the field. 4.0 is accepted as 4.
TEST(MetricAggRulesTest, NumbersAreTruncatedTowardZeroAndWholeOnesKeptExactly) {
  auto out = castEtlToMetricAggRules(storedJob(ruleWith(
      kQuery,
      R"({"from_unixtime":1.5,"to_unixtime":-1.9,"granularity":9007199254740993,"delay":4.0})")));
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(out->AggRules.size(), 1u);
  EXPECT_EQ(out->AggRules[0].BeginUnixTime, 1);
  EXPECT_EQ(out->AggRules[0].EndUnixTime, -1);
  EXPECT_EQ(out->AggRules[0].Interval, 9007199254740993);
  EXPECT_EQ(out->AggRules[0].DelaySeconds, 4);
}

// Without sinks the read still succeeds and leaves the destination empty. With two, the fields
// come from the second, so the order of ETLSinks decides the result.
TEST(MetricAggRulesTest, DestinationComesFromTheLastSink) {
  ETL etl = storedJob(R"({"agg_rules":[]})");
  auto none = castEtlToMetricAggRules(etl);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->DestEndpoint, "");
  EXPECT_EQ(none->DestStore, "");
  ETLSink first, second;
  first.Endpoint = "e1";
  first.Logstore = "s1";
  second.Endpoint = "e2";
  second.Project = "p2";
  second.Logstore = "s2";
  second.AccessKeyId = "k2";
  second.AccessKeySecret = "x2";
  etl.Configuration.ETLSinks = {first, second};
  auto two = castEtlToMetricAggRules(etl);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->DestEndpoint, "e2");
  EXPECT_EQ(two->DestProject, "p2");
  EXPECT_EQ(two->DestStore, "s2");
  EXPECT_EQ(two->DestAccessKeyID, "k2");
  EXPECT_EQ(two->DestAccessKeySecret, "x2");
}

// The slash in the ID makes the request path depend on escaping. Labels, description, destination
// endpoint and access keys stay empty, which shows in smallSetBody how each of them is written
// when unset.
MetricAggRules smallSet() {
  MetricAggRules r;
  r.ID = "m/1";
  r.Name = "M";
  r.SrcStore = "src";
  r.DestStore = "dst";
  MetricAggRuleItem item;
  item.Name = "r";
  item.QueryType = "sql";
  item.Query = "q";
  item.TimeName = "t";
  item.MetricNames = {"m"};
  item.BeginUnixTime = 1;
  item.EndUnixTime = 2;
  item.Interval = 3;
  item.DelaySeconds = 4;
  r.AggRules.push_back(item);
  return r;
}

// The ETL job of smallSet() as sent; its rules travel as JSON text inside a text.
std::string smallSetBody() {
  // AppendQuoted adds the surrounding quotes and escapes the inner ones, so the result can be
  // pasted after a colon as a complete JSON string.
  std::string rules;
  base::json::AppendQuoted(
      rules, R"({"agg_rules":[{"advanced_query":{"labels":{},"metric_names":["m"],"query":"q",)"
             R"("time_name":"t","type":"sql"},"rule_name":"r","schedule_control":{"delay":4,)"
             R"("from_unixtime":1,"granularity":3,"to_unixtime":2}}]})");
  // Empty members are not treated alike: the configuration's access keys and script and the job's
  // status are written as "", while the description and the sink's empty members are left out. The
  // fromTime value must equal the time hooked in the golden test.
  return R"({"configuration":{"accessKeyId":"","accessKeySecret":"","fromTime":1765850000,)"
         R"("logstore":"src","parameters":{"config.ml.scheduled_sql":)" +
         rules +
         R"(,"ksv.config.job_mode":"{\"type\":\"ml\",\"source\":\"ScheduledSQL\"}"},)"
         R"("script":"","version":0,"sinks":[{"logstore":"dst","name":"ksv-convert-metric"}]},)"
         R"("displayName":"M","name":"m/1","schedule":{"type":"Resident"},"type":"ETL",)"
         R"("status":""})";
}

// A listing or read reply holding the ETL jobs `jobs` (JSON objects).
std::string etlList(const std::vector<std::string>& jobs) {
  // Total and count are both the number of jobs passed in, so the reply presents itself as the
  // complete listing.
  std::string out = R"({"total":)" + std::to_string(jobs.size()) + R"(,"count":)" +
                    std::to_string(jobs.size()) + R"(,"results":[)";
  // The comma goes before each element but the first. Elements are pasted unquoted, which lets a
  // test pass "null" to get a JSON null among the jobs.
  for (size_t i = 0; i < jobs.size(); ++i) out += (i ? "," : "") + jobs[i];
  return out + "]}";
}

// The id is pasted without escaping, so it must contain no quotes or backslashes. The rule text is
// quoted because the parameter is a string that itself holds JSON.
std::string storedSet(std::string_view id, std::string_view rulesText) {
  std::string quoted;
  base::json::AppendQuoted(quoted, rulesText);
  return R"({"name":")" + std::string(id) +
         R"(","configuration":{"logstore":"src","parameters":{"config.ml.scheduled_sql":)" +
         quoted + R"(},"sinks":[{"project":"p","logstore":"dst"}]}})";
}

TEST(MetricAggRulesGoldenTest, EveryOperationSendsItsRequest) {
  // Fixes the time that create and update put into fromTime, so their bodies can match
  // smallSetBody. It must be in place before CheckAll makes the calls.
  testsupport::ScopedHook now(hookMetricAggNow,
                              std::function<int64_t()>([] { return int64_t{1765850000}; }));
  testing::ManageHarness h;
  // The ID m/1 must reach the path as m%2F1, since a bare slash would split it into two segments.
  // The read case scripts its own reply because a job without a rule set makes the read fail.
  h.CheckAll({
      {.name = "CreateMetricAggRules",
       .call = [](Client& c) { return c.CreateMetricAggRules("proj", smallSet()); },
       .method = "POST",
       .host = "proj.logs.test",
       .target = "/jobs",
       .headers = HeaderSet::JSONBody,
       .body = smallSetBody()},
      {.name = "UpdateMetricAggRules starts the range again and puts the job at its ID",
       .call = [](Client& c) { return c.UpdateMetricAggRules("proj", smallSet()); },
       .method = "PUT",
       .host = "proj.logs.test",
       .target = "/jobs/m%2F1",
       .headers = HeaderSet::JSONBody,
       .body = smallSetBody()},
      {.name = "GetMetricAggRules",
       .call =
           [](Client& c) {
             // The harness wants a plain error, so the value is dropped and success becomes an
             // empty base::Error.
             auto r = c.GetMetricAggRules("proj", "m/1");
             return r ? base::Error() : r.error();
           },
       .method = "GET",
       .host = "proj.logs.test",
       .target = "/jobs/m%2F1",
       .headers = HeaderSet::EmptyBody,
       .reply = {200, {}, storedSet("m/1", R"({"agg_rules":[]})")}},
      {.name = "ListMetricAggRules",
       .call =
           [](Client& c) {
             auto r = c.ListMetricAggRules("proj", 0, 100);
             return r ? base::Error() : r.error();
           },
       .method = "GET",
       .host = "proj.logs.test",
       .target = "/jobs?offset=0&size=100",
       .headers = HeaderSet::EmptyBody},
      {.name = "DeleteMetricAggRules",
       .call = [](Client& c) { return c.DeleteMetricAggRules("proj", "m/1"); },
       .method = "DELETE",
       .host = "proj.logs.test",
       .target = "/jobs/m%2F1",
       .headers = HeaderSet::EmptyBody},
  });
}

TEST(MetricAggRulesReplyTest, ListingSkipsOtherJobsAndFailsWholeOnADamagedSet) {
  testing::ManageHarness h;
  const std::string good = storedSet("a", R"({"agg_rules":[]})");
  const std::string plain = R"({"name":"plain-etl","configuration":{"parameters":{"x":"y"}}})";
  const std::string damaged = storedSet("b", R"({"agg_rules":[{"rule_name":1}]})");

  // Four entries yield two sets: the job without the rules parameter and the null are skipped,
  // while the repeated job is kept twice, not merged.
  h.fake.Script({FakeReply{200, {}, etlList({plain, good, "null", good})}});
  auto sets = h.client->ListMetricAggRules("proj", 0, 10);
  ASSERT_TRUE(sets) << sets.error().Text();
  ASSERT_EQ(sets->size(), 2u);
  EXPECT_EQ((*sets)[0].ID, "a");
  EXPECT_EQ((*sets)[0].DestProject, "p");

  // The sound set comes first, yet the damaged one after it still turns the whole listing into an
  // error instead of a partial result.
  h.fake.Script({FakeReply{200, {}, etlList({good, damaged})}});
  sets = h.client->ListMetricAggRules("proj", 0, 10);
  ASSERT_FALSE(sets);
  EXPECT_EQ(sets.error().Text(), "castInterfaceToString is not ok, key: rule_name, value: 1\n");

  // A job that holds no rule set fails the read with the parser's complaint about no input.
  h.fake.Script({FakeReply{200, {}, plain}});
  auto one = h.client->GetMetricAggRules("proj", "plain-etl");
  ASSERT_FALSE(one);
  // The reply had status 200, so the failure arose while reading it and must not present itself as
  // a service error.
  EXPECT_EQ(AsServiceError(one.error()), nullptr);

  // The ETL read's failures pass unchanged.
  h.fake.Script({FakeReply{200, {}, "{"}});
  one = h.client->GetMetricAggRules("proj", "a");
  ASSERT_FALSE(one);
  testing::ExpectClientError(one.error());
  // In contrast to the cut-off body before it, this reply carries an error object, so status, code
  // and message must reach the caller as a service error.
  h.fake.Script({FakeReply{404, {}, R"({"errorCode":"JobNotExist","errorMessage":"gone"})"}});
  one = h.client->GetMetricAggRules("proj", "a");
  ASSERT_FALSE(one);
  testing::ExpectServiceError(one.error(), 404, "JobNotExist", "gone", "");
}

}  // namespace
}  // namespace logservicesdk
