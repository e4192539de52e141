/*
 * Drives the ETL calls of both families against a scripted fake of the log service, checking what
 * they send and what they make of replies. The golden test hands ManageHarness a table that pairs
 * a call with its expected request, using the record builders and body texts at the top. The reply
 * tests queue a reply with Script and then make the call that receives it, so the order of those
 * two steps matters. Scheduled jobs are reached through Client directly, function-based jobs
 * through the project handle from convert, and the two report decoding failures differently.
 */
#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "logservice-sdk/client.h"
#include "logservice-sdk/errors.h"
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

// Every row expects this host: the project name given to the calls, "proj", is its first label.
constexpr const char* kHost = "proj.logs.test";

// Leaves description, times, role and parameters unset so that their absence from kMinimalETLBody
// can be checked. fullETL starts from this record, so a change here alters both expected bodies.
ETL minimalETL() {
  ETL e;
  e.Name = "j1";
  e.DisplayName = "J";
  e.Type = "ETL";
  e.Configuration.Logstore = "src";
  // The quotes inside the script must appear escaped in the body, as e_set(\"a\", 1).
  e.Configuration.Script = R"(e_set("a", 1))";
  e.Schedule.Type = "Resident";
  return e;
}

// The blank in the name tests both encodings at once: the path carries a%20b while the body keeps
// "a b".
ETL fullETL() {
  ETL e = minimalETL();
  e.Name = "a b";
  e.Description = "d";
  e.Status = "RUNNING";
  e.CreateTime = 5;
  e.LastModifiedTime = 6;
  auto& c = e.Configuration;
  c.AccessKeyId = "k";
  c.AccessKeySecret = "x";
  c.FromTime = 100;
  c.ToTime = 200;
  // Given with b first, yet the body lists a first: parameters are written in key order, not in
  // the order they were added.
  c.Parameters = {{"b", "2"}, {"a", "1"}};
  c.RoleArn = "r";
  // The expected body fixes this constant at 2; the minimal record, which leaves the version
  // unset, sends 0.
  c.Version = ETLVersion;
  ETLSink sink;
  sink.Name = "s";
  sink.Logstore = "dst";
  c.ETLSinks.push_back(sink);
  return e;
}

// Sets only the source configuration; the trigger, function and log configurations stay unset and
// are expected as null in kFunctionJobBody rather than left out.
ETLJob functionJob(std::string name) {
  ETLJob j;
  j.JobName = std::move(name);
  j.SourceConfig = std::make_shared<SourceConfig>();
  j.SourceConfig->LogstoreName = "src";
  // Held as an object, so the body nests {"k":"v"} instead of carrying it as quoted text.
  j.FunctionParameter = base::json::Value::EmptyObject();
  j.FunctionParameter["k"] = "v";
  j.Enable = true;
  return j;
}

// An empty ETL leaves out what is empty and may be left out, and still writes "status", "version"
// and its sinks (null when there are none); a full one writes every key.
constexpr const char* kMinimalETLBody =
    R"js({"configuration":{"accessKeyId":"","accessKeySecret":"","logstore":"src",)js"
    R"js("script":"e_set(\"a\", 1)","version":0,"sinks":null},"displayName":"J","name":"j1",)js"
    R"js("schedule":{"type":"Resident"},"type":"ETL","status":""})js";
constexpr const char* kFullETLBody =
    R"js({"configuration":{"accessKeyId":"k","accessKeySecret":"x","fromTime":100,)js"
    R"js("logstore":"src","parameters":{"a":"1","b":"2"},"roleArn":"r",)js"
    R"js("script":"e_set(\"a\", 1)","toTime":200,"version":2,)js"
    R"js("sinks":[{"logstore":"dst","name":"s"}]},"description":"d","displayName":"J",)js"
    R"js("name":"a b","schedule":{"type":"Resident"},"type":"ETL","status":"RUNNING",)js"
    R"js("createTime":5,"lastModifiedTime":6})js";
// Without a trigger the job says "triggerConfig": null.
constexpr const char* kFunctionJobBody =
    R"({"etlJobName":"f1","sourceConfig":{"logstoreName":"src"},"triggerConfig":null,)"
    R"("functionConfig":null,"functionParameter":{"k":"v"},"logConfig":null,"enable":true,)"
    R"("createTime":0,"updateTime":0})";

// The families differ in more than their paths. Scheduled jobs send the EmptyBody header set when
// there is no body and never offer deflate; function-based jobs use Bare for reads and deletes,
// and offer deflate when they send a record. Names holding a slash or a blank show that each stays
// a single path segment: "app/etl" becomes app%2Fetl. The two update rows differ as well:
// UpdateETL addresses the job by the record's own name, while UpdateETLJob uses its argument, so
// the path says f%2F2 although the body names f1.
TEST(ETLGoldenTest, EveryOperationSendsItsRequest) {
  ManageHarness h;
  h.CheckAll({
      {.name = "CreateETL",
       .call = [](Client& c) { return c.CreateETL("proj", minimalETL()); },
       .method = "POST",
       .host = kHost,
       .target = "/jobs",
       .headers = HeaderSet::JSONBody,
       .body = kMinimalETLBody},
      {.name = "GetETL",
       .call = [](Client& c) { return c.GetETL("proj", "app/etl").err; },
       .method = "GET",
       .host = kHost,
       .target = "/jobs/app%2Fetl",
       .headers = HeaderSet::EmptyBody},
      {.name = "UpdateETL takes the path from the record",
       .call = [](Client& c) { return c.UpdateETL("proj", fullETL()); },
       .method = "PUT",
       .host = kHost,
       .target = "/jobs/a%20b",
       .headers = HeaderSet::JSONBody,
       .body = kFullETLBody},
      {.name = "DeleteETL",
       .call = [](Client& c) { return c.DeleteETL("proj", "j1"); },
       .method = "DELETE",
       .host = kHost,
       .target = "/jobs/j1",
       .headers = HeaderSet::EmptyBody},
      {.name = "ListETL",
       .call = [](Client& c) { return c.ListETL("proj", 10, 20).err; },
       .method = "GET",
       .host = kHost,
       .target = "/jobs?offset=10&size=20",
       .headers = HeaderSet::EmptyBody},
      {.name = "StartETL",
       .call = [](Client& c) { return c.StartETL("proj", "j1"); },
       .method = "PUT",
       .host = kHost,
       .target = "/jobs/j1?action=START",
       .headers = HeaderSet::EmptyBody},
      {.name = "StopETL",
       .call = [](Client& c) { return c.StopETL("proj", "j 1"); },
       .method = "PUT",
       .host = kHost,
       .target = "/jobs/j%201?action=STOP",
       .headers = HeaderSet::EmptyBody},
      {.name = "CreateETLJob",
       .call = [](Client& c) { return convert(c, "proj").CreateETLJob(functionJob("f1")); },
       .method = "POST",
       .host = kHost,
       .target = "/etljobs",
       .headers = HeaderSet::JSONBody,
       .deflate = true,
       .body = kFunctionJobBody},
      {.name = "GetETLJob",
       .call =
           [](Client& c) {
             // A row's call must yield a plain error, so the Result is reduced to its failure and
             // the job read is dropped; only the request matters here.
             auto r = convert(c, "proj").GetETLJob("f1");
             return r ? base::Error() : r.error();
           },
       .method = "GET",
       .host = kHost,
       .target = "/etljobs/f1",
       .headers = HeaderSet::Bare},
      {.name = "UpdateETLJob takes the path from its argument",
       .call = [](Client& c) { return convert(c, "proj").UpdateETLJob("f/2", functionJob("f1")); },
       .method = "PUT",
       .host = kHost,
       .target = "/etljobs/f%2F2",
       .headers = HeaderSet::JSONBody,
       .deflate = true,
       .body = kFunctionJobBody},
      {.name = "DeleteETLJob",
       .call = [](Client& c) { return convert(c, "proj").DeleteETLJob("f1"); },
       .method = "DELETE",
       .host = kHost,
       .target = "/etljobs/f1",
       .headers = HeaderSet::Bare},
      {.name = "ListETLJobs",
       .call =
           [](Client& c) {
             auto r = convert(c, "proj").ListETLJobs();
             return r ? base::Error() : r.error();
           },
       .method = "GET",
       .host = kHost,
       .target = "/etljobs",
       .headers = HeaderSet::Bare},
  });
}

TEST(ETLReplyTest, ReadsAreDecodedAndFailuresKeepTheirKind) {
  ManageHarness h;
  // Success: the record as the service wrote it, keys matched regardless of case.
  h.fake.Script({FakeReply{200, {}, kFullETLBody}});
  auto got = h.client->GetETL("proj", "a b");
  ASSERT_FALSE(got.err) << got.err.Text();
  // Decoding and encoding again must give the same bytes, so a field lost on reading or renamed on
  // writing shows up here.
  EXPECT_EQ(*Marshal(got.value), kFullETLBody);

  // A reply that is not JSON is a client error.
  h.fake.Script({FakeReply{200, {}, "<html>"}});
  got = h.client->GetETL("proj", "a b");
  ExpectClientError(got.err);

  // A wrong type fails the read, while the rest of the record is still filled.
  h.fake.Script({FakeReply{200, {}, R"({"total":"2","count":1,"results":[{"name":"j1"}]})"}});
  auto list = h.client->ListETL("proj", 0, 10);
  ExpectClientError(list.err);
  // The bad "total" comes before these members in the reply, so decoding has to carry on past it.
  // That is why Decoded holds a value beside its error.
  EXPECT_EQ(list.value.Count, 1);
  ASSERT_EQ(list.value.Results.size(), 1u);
  EXPECT_EQ(list.value.Results[0].Name, "j1");

  // The service's error passes unchanged, whatever "httpCode" its body claims.
  h.fake.Script(
      {FakeReply{404,
                 {{"x-log-requestid", "req-1"}},
                 R"({"errorCode":"JobNotExist","errorMessage":"no job","httpCode":200})"}});
  // The parts come from different places: 404 from the reply's status, the code and message from
  // its body, and the request ID from the x-log-requestid header.
  ExpectServiceError(h.client->DeleteETL("proj", "j1"), 404, "JobNotExist", "no job", "req-1");
}

// Follows the branches of readETLJob. Text is parsed once and must give an object or null: "{a"
// fails in the parser, while "[1]" parses but is refused as an array. An object, or an absent
// parameter, is no string and is kept as decoded.
TEST(ETLReplyTest, FunctionParametersSentAsTextAreReadAsAnObject) {
  ManageHarness h;
  struct Case {
    std::string name;
    std::string body;
    std::string parameter;  // written back; empty: the read fails with the parser's error
  } cases[] = {
      {"object text", R"({"etlJobName":"f1","functionParameter":"{\"a\":[1,2]}"})",
       R"({"a":[1,2]})"},
      {"object", R"({"etlJobName":"f1","functionParameter":{"a":1}})", R"({"a":1})"},
      {"absent", R"({"etlJobName":"f1"})", "null"},
      {"text that is no JSON", R"({"etlJobName":"f1","functionParameter":"{a"})", ""},
      {"text of an array", R"({"etlJobName":"f1","functionParameter":"[1]"})", ""},
      {"reply not JSON", "{", ""},
  };
  for (const auto& c : cases) {
    h.fake.Script({FakeReply{200, {}, c.body}});
    auto job = convert(*h.client, "proj").GetETLJob("f1");
    // Empty can mark failure because no successful case writes back empty text; even an absent
    // parameter gives "null".
    if (c.parameter.empty()) {
      ASSERT_FALSE(job) << c.name;
      // The handle's reads hand the decoder's own failure on, not a client error.
      EXPECT_EQ(AsServiceError(job.error()), nullptr) << c.name;
      continue;
    }
    ASSERT_TRUE(job) << c.name << ": " << job.error().Text();
    EXPECT_EQ(job->JobName, "f1");
    // Written back as JSON to tell an object from text: a parameter still held as a string would
    // come out in quotes with its inner quotes escaped.
    auto text = base::json::Write(job->FunctionParameter);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.parameter) << c.name;
  }
}

// A missing list and a null one both read as no names without an error, so a caller sees the same
// empty vector for either.
TEST(ETLReplyTest, ListingFunctionJobsGivesTheNames) {
  ManageHarness h;
  struct Case {
    std::string body;
    std::vector<std::string> names;
  } cases[] = {
      {R"({"count":2,"total":2,"etlJobNameList":["a","b"]})", {"a", "b"}},
      {R"({"count":0,"total":0})", {}},
      {R"({"etlJobNameList":null})", {}},
  };
  for (const auto& c : cases) {
    h.fake.Script({FakeReply{200, {}, c.body}});
    auto names = convert(*h.client, "proj").ListETLJobs();
    ASSERT_TRUE(names) << c.body;
    EXPECT_EQ(*names, c.names) << c.body;
  }
  h.fake.Script({FakeReply{403, {}, R"({"errorCode":"Unauthorized","errorMessage":"m"})"}});
  auto denied = convert(*h.client, "proj").ListETLJobs();
  ASSERT_FALSE(denied);
  // The reply has no request ID header, so the ID is expected empty, while the 403 and the
  // service's code arrive unchanged through the project handle.
  ExpectServiceError(denied.error(), 403, "Unauthorized", "m", "");
}

}  // namespace
}  // namespace logservicesdk
