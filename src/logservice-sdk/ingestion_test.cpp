/*
 * Checks ingestion and export jobs from both sides: the requests the client sends, and what it
 * makes of replies and of export configurations read directly. Builder functions make the records
 * and the k...Body constants hold their exact JSON, so a builder and its constant must change
 * together. The request test and most reply tests go through ManageHarness, whose fake service
 * returns scripted replies in order. The configuration tests call the readers without a client and
 * cover sink choice, refused values, truncated times and reading back what was written.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/json/parser.h"
#include "base/json/writer.h"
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

constexpr const char* kHost = "proj.logs.test";

// The smallest ingestion used here. Its schedule and configuration pointers stay unset, which is
// what yields the two nulls in kBareIngestionBody.
Ingestion bareIngestion() {
  Ingestion i;
  i.Name = "ing1";
  i.Type = JobTypeIngestion;
  return i;
}

// Sets both nested records and uses a name with a slash, so that one record tests the nested JSON
// as well as the escaping of the path.
Ingestion fullIngestion() {
  Ingestion i = bareIngestion();
  i.Name = "ing/1";
  i.DisplayName = "I";
  i.Description = "d";
  i.Recyclable = true;
  i.ScheduleId = "s1";
  i.Schedule = std::make_shared<Schedule>();
  i.Schedule->Type = "Cron";
  i.Schedule->CronExpression = "0 * * * *";
  i.Schedule->RunImmediately = true;
  i.Schedule->TimeZone = "+0800";
  i.IngestionConfiguration = std::make_shared<IngestionConfiguration>();
  i.IngestionConfiguration->Version = "v2";
  i.IngestionConfiguration->LogStore = "dst";
  i.IngestionConfiguration->NumberOfInstance = 2;
  // The source is free-form JSON, so it is made an object before a member is assigned to it.
  i.IngestionConfiguration->DataSource = base::json::Value::EmptyObject();
  i.IngestionConfiguration->DataSource["endpoint"] = "e";
  return i;
}

// Parameters are left unset on purpose, which gives "parameters":null in kExportBody.
Export ymtExport() {
  Export e;
  e.Name = "exp1";
  e.Type = JobTypeExport;
  e.ExportConfiguration = std::make_shared<ExportConfiguration>();
  auto& c = *e.ExportConfiguration;
  c.FromTime = 1;
  c.ToTime = 2;
  c.LogStore = "ls";
  c.RoleArn = "r";
  c.Version = "v1";
  VulmarYMTSink sink;
  sink.Type = DataSinkVulmarYMT;
  sink.Bucket = "b";
  sink.BufferSize = 256;
  // The record converts to the DataSink variant and is stored as JSON. The result is dereferenced
  // without a check because texts and an integer can always be written.
  c.DataSink = *SinkValue(sink);
  return e;
}

// Without schedule and configuration both are written as null; empty names and descriptions are
// left out.
constexpr const char* kBareIngestionBody =
    R"({"name":"ing1","type":"Ingestion","recyclable":false,"createTime":0,)"
    R"("lastModifyTime":0,"status":"","schedule":null,"scheduleId":"","configuration":null})";
// Doubles as the reply in the reading test below, so it must also be text that the reader accepts.
// Unset schedule members such as "interval" and "delay" are written with their defaults.
constexpr const char* kFullIngestionBody =
    R"({"name":"ing/1","displayName":"I","description":"d","type":"Ingestion",)"
    R"("recyclable":true,"createTime":0,"lastModifyTime":0,"status":"",)"
    R"("schedule":{"type":"Cron","interval":"","cronExpression":"0 * * * *","delay":0,)"
    R"("dayOfWeek":0,"hour":0,"runImmediately":true,"timeZone":"+0800"},"scheduleId":"s1",)"
    R"("configuration":{"version":"v2","logstore":"dst","numberOfInstance":2,)"
    R"("source":{"endpoint":"e"}}})";
// No parameters are written as null, which the export reader takes back as none.
constexpr const char* kExportBody =
    R"({"name":"exp1","type":"Export","recyclable":false,"createTime":0,"lastModifyTime":0,)"
    R"("status":"","schedule":null,"scheduleId":"","configuration":{"fromTime":1,"toTime":2,)"
    R"("logstore":"ls","parameters":null,"roleArn":"r","version":"v1","sink":{)"
    R"("bucket":"b","bufferInterval":0,"bufferSize":256,"compressionType":"",)"
    R"("contentDetail":"","contentType":"","pathFormat":"","pathFormatType":"","prefix":"",)"
    R"("roleArn":"","suffix":"","timeZone":"","type":"VulmarYMT"}}})";

TEST(IngestionGoldenTest, EveryOperationSendsItsRequest) {
  ManageHarness h;
  // Names with special characters show the two kinds of escaping. In a path "ing/1" becomes
  // "ing%2F1" and "exp 1" becomes "exp%201", while in a query "a b" becomes "a+b" and "n&m"
  // becomes "n%26m". Query names are expected in alphabetical order, whatever order the client
  // adds them in. The ListExport row also shows that an offset of -1 is sent as given.
  h.CheckAll({
      {.name = "CreateIngestion",
       .call = [](Client& c) { return c.CreateIngestion("proj", bareIngestion()); },
       .method = "POST",
       .host = kHost,
       .target = "/jobs",
       .headers = HeaderSet::JSONBody,
       .body = kBareIngestionBody},
      {.name = "UpdateIngestion takes the path from the record",
       .call = [](Client& c) { return c.UpdateIngestion("proj", fullIngestion()); },
       .method = "PUT",
       .host = kHost,
       .target = "/jobs/ing%2F1",
       .headers = HeaderSet::JSONBody,
       .body = kFullIngestionBody},
      {.name = "GetIngestion",
       .call = [](Client& c) { return c.GetIngestion("proj", "ing1").err; },
       .method = "GET",
       .host = kHost,
       .target = "/jobs/ing1",
       .headers = HeaderSet::EmptyBody},
      {.name = "ListIngestion without filters still names the store and the job",
       .call = [](Client& c) { return c.ListIngestion("proj", "", "", "", 0, 10).err; },
       .method = "GET",
       .host = kHost,
       .target = "/jobs?jobName=&jobType=Ingestion&logstore=&offset=0&size=10",
       .headers = HeaderSet::EmptyBody},
      {.name = "ListIngestion with a display name",
       .call = [](Client& c) { return c.ListIngestion("proj", "ls", "n&m", "a b", 5, 10).err; },
       .method = "GET",
       .host = kHost,
       .target =
           "/jobs?displayName=a+b&jobName=n%26m&jobType=Ingestion&logstore=ls&offset=5&size=10",
       .headers = HeaderSet::EmptyBody},
      {.name = "DeleteIngestion",
       .call = [](Client& c) { return c.DeleteIngestion("proj", "ing1"); },
       .method = "DELETE",
       .host = kHost,
       .target = "/jobs/ing1",
       .headers = HeaderSet::EmptyBody},
      {.name = "CreateExport",
       .call = [](Client& c) { return c.CreateExport("proj", ymtExport()); },
       .method = "POST",
       .host = kHost,
       .target = "/jobs",
       .headers = HeaderSet::JSONBody,
       .body = kExportBody},
      {.name = "UpdateExport takes the path from the record",
       .call = [](Client& c) { return c.UpdateExport("proj", ymtExport()); },
       .method = "PUT",
       .host = kHost,
       .target = "/jobs/exp1",
       .headers = HeaderSet::JSONBody,
       .body = kExportBody},
      {.name = "GetExport",
       .call = [](Client& c) { return c.GetExport("proj", "exp 1").err; },
       .method = "GET",
       .host = kHost,
       .target = "/jobs/exp%201",
       .headers = HeaderSet::EmptyBody},
      {.name = "ListExport",
       .call = [](Client& c) { return c.ListExport("proj", "ls", "", "", -1, 500).err; },
       .method = "GET",
       .host = kHost,
       .target = "/jobs?jobName=&jobType=Export&logstore=ls&offset=-1&size=500",
       .headers = HeaderSet::EmptyBody},
      {.name = "DeleteExport",
       .call = [](Client& c) { return c.DeleteExport("proj", "exp1"); },
       .method = "DELETE",
       .host = kHost,
       .target = "/jobs/exp1",
       .headers = HeaderSet::EmptyBody},
  });
}

TEST(IngestionReplyTest, ReadsDecodeAndFailuresKeepTheirKind) {
  ManageHarness h;
  h.fake.Script({FakeReply{200, {}, kFullIngestionBody}});
  auto got = h.client->GetIngestion("proj", "ing/1");
  ASSERT_FALSE(got.err) << got.err.Text();
  // Comparing the rewritten text with the reply checks all the written fields at once, nested
  // records included.
  EXPECT_EQ(*Marshal(got.value), kFullIngestionBody);

  // Total comes before count; a null element of the results does not end the read.
  h.fake.Script({FakeReply{200, {}, R"({"total":7,"count":2,"results":[{"name":"a"},null]})"}});
  auto list = h.client->ListIngestion("proj", "", "", "", 0, 2);
  ASSERT_FALSE(list.err) << list.err.Text();
  // Total and count differ, 7 against 2, so mixing up the two members would show.
  EXPECT_EQ(list.value.Total, 7);
  EXPECT_EQ(list.value.Count, 2);
  // Guards the access to the first element. The test makes no claim about what the null element
  // turns into.
  ASSERT_FALSE(list.value.Results.empty());
  EXPECT_EQ(list.value.Results[0].Name, "a");

  // The status is 200, so an unreadable body has to surface as a client error and not as a service
  // error.
  h.fake.Script({FakeReply{200, {}, "not json"}});
  ExpectClientError(h.client->GetIngestion("proj", "x").err);

  (void)h.Take();  // only the next call's requests count
  h.fake.Script({FakeReply{500, {{"x-log-requestid", "r9"}}, "<html>busy</html>"}});
  auto failed = h.client->ListIngestion("proj", "", "", "", 0, 2);
  // The body is HTML, so no error code or message can be taken from it and both are expected
  // empty. The request id still comes through, as it is in a header.
  ExpectServiceError(failed.err, 500, "", "", "r9");
  EXPECT_TRUE(failed.value.Results.empty());
  EXPECT_EQ(h.Take().size(), 1u) << "the client's path makes one attempt";
}

// A configuration as the service writes it, with `sink` and `params` in their places.
std::string configText(std::string_view sink, std::string_view params = R"({"k":"v"})",
                       std::string_view from = "1") {
  // The pieces are pasted in as raw JSON, so a caller can pass a fraction, an exponent or a quoted
  // "1" as the time. A text passed as a sink needs its own quotes.
  return std::string(R"({"fromTime":)") + std::string(from) + R"(,"toTime":2,"logstore":"ls",)" +
         R"("parameters":)" + std::string(params) + R"(,"roleArn":"r","version":"v1","sink":)" +
         std::string(sink) + "}";
}

// A case with an expected sink must read, and any other must fail with a message that holds
// `error`. The general sink's stray "bucket" is gone from the expected text, since only members of
// the chosen record are kept. The "VulmarVUNT" case shows the reverse: members missing from the
// input appear with their defaults.
TEST(ExportConfigurationTest, TheSinkRecordIsChosenByItsType) {
  struct Case {
    std::string name;
    std::string text;
    std::string sink;   // the sink held afterwards, as JSON; empty: the read fails
    std::string error;  // part of the failure's text
  } cases[] = {
      {"general sink keeps type and fields only",
       configText(R"({"type":"General","fields":{"a":1,"b":[true]},"bucket":"x"})"),
       R"({"fields":{"a":1,"b":[true]},"type":"General"})", ""},
      {"data warehouse sink",
       configText(R"({"type":"VulmarVUNT","vuntTable":"t","fields":["f"],"vuntAccessAecret":"s"})"),
       R"({"fields":["f"],"partitionColumn":null,"partitionTimeFormat":"","timeZone":"",)"
       R"("type":"VulmarVUNT","vuntAccessAecret":"s","vuntAccessKeyId":"","vuntEndpoint":"",)"
       R"("vuntProject":"","vuntRolearn":"","vuntTable":"t","vuntTunnelEndpoint":""})",
       ""},
      {"kind differing in letter case", configText(R"({"type":"general","fields":{}})"), "",
       "unsupported sink type:general"},
      {"unknown kind", configText(R"({"type":"Other"})"), "", "unsupported sink type:Other"},
      {"sink without a type", configText(R"({"fields":{}})"), "", "type"},
      {"sink not an object", configText(R"("General")"), "", "sink"},
      {"sink of the wrong shape", configText(R"({"type":"VulmarYMT","bufferSize":"big"})"), "",
       "bufferSize"},
      {"parameter that is not a text", configText(R"({"type":"General"})", R"({"k":1})"), "",
       "parameters"},
      {"time that is not a number", configText(R"({"type":"General"})", "{}", R"("1")"), "",
       "fromTime"},
  };
  for (const auto& c : cases) {
    auto j = base::json::Parse(c.text);
    // The text itself must parse, so that a later failure can only come from the configuration
    // reader.
    ASSERT_TRUE(j) << c.name;
    ExportConfiguration cfg;
    // A marker value that serves both outcomes: it must survive a failed read and be replaced by
    // "ls" in a good one.
    cfg.LogStore = "before";
    base::Error err = ReadExportConfiguration(*j, cfg);
    if (c.sink.empty()) {
      ASSERT_TRUE(err) << c.name;
      // Only a part of the message is compared, such as the name of the offending member.
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.name << ": " << err.Text();
      EXPECT_EQ(cfg.LogStore, "before") << c.name << ": a failed read changes nothing";
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(*base::json::Write(cfg.DataSink), c.sink) << c.name;
    EXPECT_EQ(cfg.LogStore, "ls");
    // Holds for the cases that succeed because they use the default parameters of configText. A
    // new good case with other parameters would fail here.
    EXPECT_EQ(cfg.Parameters, (std::map<std::string, std::string>{{"k", "v"}}));
    // Takes the stored JSON to the typed record and back. The text must be the same again, since
    // unknown members were already dropped in the first read.
    auto sink = SinkOf(cfg);
    ASSERT_TRUE(sink) << c.name;
    EXPECT_EQ(*base::json::Write(*SinkValue(*sink)), c.sink) << c.name;
  }
}

TEST(ExportConfigurationTest, ASinkThatJSONCannotHoldIsRefused) {
  VulmarGeneralSink sink;
  sink.Type = DataSinkGeneral;
  // JSON has no way to write NaN, and a general sink's free-form fields are where such a number
  // can get in.
  sink.Fields["ratio"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(SinkValue(sink));
  // The kind comes from the variant's alternative, so it is known even though the sink cannot be
  // written.
  EXPECT_EQ(DataSinkType(sink), "General");
}

TEST(ExportConfigurationTest, TimesAreTruncatedTowardZero) {
  struct Case {
    std::string from;
    int64_t want;
  } cases[] = {{"1.9", 1}, {"-1.9", -1}, {"1e3", 1000}, {"9007199254740993", 9007199254740993}};
  for (const auto& c : cases) {
    auto j = base::json::Parse(configText(R"({"type":"General"})", "{}", c.from));
    ASSERT_TRUE(j);
    ExportConfiguration cfg;
    // The macro tests the returned error, so false means that the read succeeded.
    ASSERT_FALSE(ReadExportConfiguration(*j, cfg)) << c.from;
    EXPECT_EQ(cfg.FromTime, c.want) << c.from;
  }
}

// Covers three shapes: a full export, one without a configuration, and one whose configuration has
// no sink. Texts are compared instead of records, so a member that is lost or gains a value on the
// way shows up as a difference.
TEST(ExportConfigurationTest, AnExportReadsBackAsItWasWritten) {
  Export bare;
  bare.Name = "e";
  Export noSink = ymtExport();
  // Only this copy loses its sink, because ymtExport builds a new configuration on each call. A
  // configuration without a sink must still read, although SinkOf would refuse it.
  noSink.ExportConfiguration->DataSink = base::json::Value();
  for (const Export& e : {ymtExport(), bare, noSink}) {
    auto text = Marshal(e);
    ASSERT_TRUE(text);
    Export back;
    base::Error err = UnmarshalExport(*text, back);
    ASSERT_FALSE(err) << *text << ": " << err.Text();
    EXPECT_EQ(*Marshal(back), *text);
  }
}

TEST(ExportReplyTest, AnUnknownSinkIsAClientErrorBesideTheRest) {
  ManageHarness h;
  // The job is sound apart from its sink type, so whatever is missing from the result was lost
  // because of the sink. The same text is used again in the list below.
  std::string job = R"({"name":"exp1","type":"Export","configuration":)" +
                    configText(R"({"type":"Elsewhere"})") + "}";
  h.fake.Script({FakeReply{200, {}, job}});
  auto got = h.client->GetExport("proj", "exp1");
  ExpectClientError(got.err, "unsupported sink type:Elsewhere");
  // The name is filled in although the call reports an error, because ReadExport reads the other
  // members apart from the configuration.
  EXPECT_EQ(got.value.Name, "exp1");

  h.fake.Script(
      {FakeReply{200, {}, R"({"total":3,"count":2,"results":[)" + job + R"(,{"name":"b"}]})"}});
  auto list = h.client->ListExport("proj", "", "", "", 0, 2);
  ExpectClientError(list.err, "unsupported sink type:Elsewhere");
  EXPECT_EQ(list.value.Total, 3);
  EXPECT_EQ(list.value.Count, 2);
  // The job with the unknown sink comes first, so finding "b" at index 1 shows that the read went
  // on past the failure and kept the failed job's place.
  ASSERT_EQ(list.value.Results.size(), 2u);
  EXPECT_EQ(list.value.Results[1].Name, "b");

  h.fake.Script({FakeReply{200,
                           {},
                           R"({"total":1,"count":1,"results":[{"name":"c","configuration":)" +
                               configText(R"({"type":"General","fields":{"x":"y"}})") + "}]}"}});
  // Assigning over the earlier result replaces its error and its values together, so nothing from
  // the failed call reaches the checks below.
  list = h.client->ListExport("proj", "", "", "", 0, 2);
  ASSERT_FALSE(list.err) << list.err.Text();
  ASSERT_EQ(list.value.Results.size(), 1u);
  // The pointer is unset for a job without a configuration, so it is checked before being
  // dereferenced.
  ASSERT_TRUE(list.value.Results[0].ExportConfiguration);
  auto sink = SinkOf(*list.value.Results[0].ExportConfiguration);
  ASSERT_TRUE(sink);
  EXPECT_EQ(DataSinkType(*sink), "General");
}

}  // namespace
}  // namespace logservicesdk
