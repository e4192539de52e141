// A status-200 reply whose body does not arrive whole (the peer goes away mid-body, or the body
// is longer than the read may take) is a failure of every operation that reads a reply, in every
// family, also where a reply that does not decode passes unreported: it never passes for an empty
// success. Query replies may be as long as a batch pull's.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "base/http/http.h"
#include "logservice-sdk/client.h"
#include "logservice-sdk/manage_test_support.h"
#include "logservice-sdk/reading.h"
#include "support/hostile_server.h"

namespace logservicesdk {
namespace {

using FakeReply = fakes::log_service::Reply;
using testing::ErrorOf;
using testing::ManageHarness;

// One read operation: runs it and gives its error.
struct ReadRow {
  std::string name;
  std::function<base::Error(Client&)> call;
};

LogStore store(Client& c) { return convertLogstore(c, "proj", "ls"); }
LogProject project(Client& c) { return convert(c, "proj"); }

// Every operation that reads what a status-200 reply holds.
std::vector<ReadRow> readRows() {
  return {
      // projects
      {"GetProject", [](Client& c) { return ErrorOf(c.GetProject("proj")); }},
      {"ListProject", [](Client& c) { return ErrorOf(c.ListProject()); }},
      {"ListProjectV2", [](Client& c) { return ErrorOf(c.ListProjectV2(0, 10)); }},
      // log stores
      {"ListLogStore", [](Client& c) { return ErrorOf(c.ListLogStore("proj")); }},
      {"ListLogStoreV2", [](Client& c) { return ErrorOf(c.ListLogStoreV2("proj", 0, 10, "")); }},
      {"GetLogStore", [](Client& c) { return ErrorOf(c.GetLogStore("proj", "ls")); }},
      // machine groups and configurations
      {"ListMachineGroup", [](Client& c) { return ErrorOf(c.ListMachineGroup("proj", 0, 10)); }},
      {"ListMachines", [](Client& c) { return ErrorOf(c.ListMachines("proj", "g")); }},
      {"GetMachineGroup", [](Client& c) { return ErrorOf(c.GetMachineGroup("proj", "g")); }},
      {"ListConfig", [](Client& c) { return ErrorOf(c.ListConfig("proj", 0, 10)); }},
      {"GetConfig", [](Client& c) { return ErrorOf(c.GetConfig("proj", "cfg")); }},
      {"GetAppliedMachineGroups",
       [](Client& c) { return ErrorOf(c.GetAppliedMachineGroups("proj", "cfg")); }},
      {"GetAppliedConfigs", [](Client& c) { return ErrorOf(c.GetAppliedConfigs("proj", "g")); }},
      {"GetConfigString", [](Client& c) { return ErrorOf(c.GetConfigString("proj", "cfg")); }},
      // ETL metadata and project logging
      {"GetEtlMeta", [](Client& c) { return ErrorOf(c.GetEtlMeta("proj", "n", "k")); }},
      {"ListEtlMeta", [](Client& c) { return ErrorOf(c.ListEtlMeta("proj", "n", 0, 10)); }},
      {"ListEtlMetaWithTag",
       [](Client& c) { return ErrorOf(c.ListEtlMetaWithTag("proj", "n", "t", 0, 10)); }},
      {"ListEtlMetaName", [](Client& c) { return ErrorOf(c.ListEtlMetaName("proj", 0, 10)); }},
      {"GetLogging", [](Client& c) { return ErrorOf(c.GetLogging("proj")); }},
      // shards and cursors
      {"ListShards", [](Client& c) { return ErrorOf(c.ListShards("proj", "ls")); }},
      {"SplitShard", [](Client& c) { return ErrorOf(c.SplitShard("proj", "ls", 0, "8f")); }},
      {"MergeShards", [](Client& c) { return ErrorOf(c.MergeShards("proj", "ls", 0)); }},
      {"GetCursor", [](Client& c) { return ErrorOf(c.GetCursor("proj", "ls", 0, "begin")); }},
      {"GetCursorTime",
       [](Client& c) { return ErrorOf(c.GetCursorTime("proj", "ls", 0, "MQ==")); }},
      // reading logs
      {"GetLogsBytes",
       [](Client& c) { return ErrorOf(c.GetLogsBytes("proj", "ls", 0, "MQ==", "", 10)); }},
      {"PullLogs", [](Client& c) { return ErrorOf(c.PullLogs("proj", "ls", 0, "MQ==", "", 10)); }},
      {"GetHistograms",
       [](Client& c) { return ErrorOf(c.GetHistograms("proj", "ls", "", 1, 2, "*")); }},
      {"GetLogs",
       [](Client& c) { return ErrorOf(c.GetLogs("proj", "ls", "", 1, 2, "*", 10, 0, false)); }},
      {"GetLogLines",
       [](Client& c) { return ErrorOf(c.GetLogLines("proj", "ls", "", 1, 2, "*", 10, 0, false)); }},
      {"GetLogsV2",
       [](Client& c) { return ErrorOf(c.GetLogsV2("proj", "ls", {.From = 1, .To = 2})); }},
      {"GetLogLinesV2",
       [](Client& c) { return ErrorOf(c.GetLogLinesV2("proj", "ls", {.From = 1, .To = 2})); }},
      {"GetContextLogs",
       [](Client& c) { return ErrorOf(store(c).GetContextLogs(1, 1, "p", "m")); }},
      // indexes
      {"GetIndex", [](Client& c) { return ErrorOf(c.GetIndex("proj", "ls")); }},
      {"GetIndexString", [](Client& c) { return ErrorOf(c.GetIndexString("proj", "ls")); }},
      {"CheckIndexExist", [](Client& c) { return ErrorOf(store(c).CheckIndexExist()); }},
      // sub stores
      {"ListSubStore", [](Client& c) { return ErrorOf(c.ListSubStore("proj", "ls")); }},
      {"GetSubStore", [](Client& c) { return ErrorOf(c.GetSubStore("proj", "ls", "s")); }},
      {"GetSubStoreTTL", [](Client& c) { return ErrorOf(c.GetSubStoreTTL("proj", "ls")); }},
      // shippers
      {"GetShipper", [](Client& c) { return ErrorOf(store(c).GetShipper("s")); }},
      {"ListShipper", [](Client& c) { return ErrorOf(store(c).ListShipper()); }},
      // saved searches and alerts
      {"GetSavedSearch", [](Client& c) { return ErrorOf(c.GetSavedSearch("proj", "s")); }},
      {"ListSavedSearch", [](Client& c) { return ErrorOf(c.ListSavedSearch("proj", "", 0, 10)); }},
      {"ListSavedSearchV2",
       [](Client& c) { return ErrorOf(c.ListSavedSearchV2("proj", "", 0, 10)); }},
      {"GetAlert", [](Client& c) { return ErrorOf(c.GetAlert("proj", "a")); }},
      {"GetAlertString", [](Client& c) { return ErrorOf(c.GetAlertString("proj", "a")); }},
      {"ListAlert", [](Client& c) { return ErrorOf(c.ListAlert("proj", "", "", 0, 10)); }},
      // dashboards and charts
      {"GetChart", [](Client& c) { return ErrorOf(c.GetChart("proj", "d", "c")); }},
      {"GetDashboard", [](Client& c) { return ErrorOf(c.GetDashboard("proj", "d")); }},
      {"GetDashboardString", [](Client& c) { return ErrorOf(c.GetDashboardString("proj", "d")); }},
      {"ListDashboard", [](Client& c) { return ErrorOf(c.ListDashboard("proj", "", 0, 10)); }},
      {"ListDashboardV2", [](Client& c) { return ErrorOf(c.ListDashboardV2("proj", "", 0, 10)); }},
      // consumer groups and checkpoints
      {"ListConsumerGroup", [](Client& c) { return ErrorOf(c.ListConsumerGroup("proj", "ls")); }},
      {"HeartBeat", [](Client& c) { return ErrorOf(c.HeartBeat("proj", "ls", "g", "c1", {0})); }},
      {"GetCheckpoint", [](Client& c) { return ErrorOf(c.GetCheckpoint("proj", "ls", "g")); }},
      // ETL jobs
      {"GetETL", [](Client& c) { return ErrorOf(c.GetETL("proj", "e")); }},
      {"ListETL", [](Client& c) { return ErrorOf(c.ListETL("proj", 0, 10)); }},
      {"GetETLJob", [](Client& c) { return ErrorOf(project(c).GetETLJob("e")); }},
      {"ListETLJobs", [](Client& c) { return ErrorOf(project(c).ListETLJobs()); }},
      // ingestion and export jobs
      {"GetIngestion", [](Client& c) { return ErrorOf(c.GetIngestion("proj", "i")); }},
      {"ListIngestion",
       [](Client& c) { return ErrorOf(c.ListIngestion("proj", "ls", "", "", 0, 10)); }},
      {"GetExport", [](Client& c) { return ErrorOf(c.GetExport("proj", "x")); }},
      {"ListExport", [](Client& c) { return ErrorOf(c.ListExport("proj", "ls", "", "", 0, 10)); }},
      // scheduled SQL
      {"GetScheduledSQL", [](Client& c) { return ErrorOf(c.GetScheduledSQL("proj", "q")); }},
      {"ListScheduledSQL",
       [](Client& c) { return ErrorOf(c.ListScheduledSQL("proj", "", "", 0, 10)); }},
      {"GetScheduledSQLJobInstance",
       [](Client& c) { return ErrorOf(c.GetScheduledSQLJobInstance("proj", "q", "i", true)); }},
      {"ListScheduledSQLJobInstances",
       [](Client& c) { return ErrorOf(c.ListScheduledSQLJobInstances("proj", "q", {})); }},
      // metric aggregation rules
      {"GetMetricAggRules", [](Client& c) { return ErrorOf(c.GetMetricAggRules("proj", "m")); }},
      {"ListMetricAggRules",
       [](Client& c) { return ErrorOf(c.ListMetricAggRules("proj", 0, 10)); }},
      // resources and resource records
      {"GetResource", [](Client& c) { return ErrorOf(c.GetResource("r")); }},
      {"GetResourceString", [](Client& c) { return ErrorOf(c.GetResourceString("r")); }},
      {"ListResource", [](Client& c) { return ErrorOf(c.ListResource("", "", 0, 10)); }},
      {"GetResourceRecord", [](Client& c) { return ErrorOf(c.GetResourceRecord("r", "1")); }},
      {"GetResourceRecordString",
       [](Client& c) { return ErrorOf(c.GetResourceRecordString("r", "1")); }},
      {"ListResourceRecord", [](Client& c) { return ErrorOf(c.ListResourceRecord("r", 0, 10)); }},
      // resource tags
      {"ListTagResources",
       [](Client& c) {
         return ErrorOf(c.ListTagResources("proj", "t", std::vector<std::string>{"1"}, {}, ""));
       }},
  };
}

// The headers a query or a pull needs, so that nothing but the body can fail.
FakeReply replyWith(std::string body) {
  return FakeReply{200,
                   {{"x-log-count", "3"},
                    {"x-log-progress", "Complete"},
                    {"x-log-compresstype", "lz4"},
                    {"x-log-cursor", "Mg=="},
                    {"x-log-bodyrawsize", "0"}},
                   std::move(body)};
}

// A body that the lenient families would take for an answer with nothing in it.
constexpr std::string_view kBody = R"({"count":0,"total":0,"logstores":[],"results":[]})";
constexpr size_t kCut = 10;

FakeReply cutReply() {
  FakeReply cut = replyWith(std::string(kBody));
  cut.cutAfter = kCut;
  return cut;
}

// The transport's words for a body that ended before its announced length, inside whatever
// form the family gives its failures (as they came, or in a client error).
bool isCutShort(const base::Error& err) {
  return err && err.Text().find("transfer closed") != std::string::npos;
}

TEST(ReadFailureTest, ACutReplyFailsEveryRead) {
  ManageHarness h;
  for (const auto& row : readRows()) {
    SCOPED_TRACE(row.name);
    h.fake.Script({cutReply()});
    base::Error err = row.call(*h.client);
    EXPECT_TRUE(isCutShort(err)) << (err ? err.Text() : "a reply cut short passed for a success");
  }
}

// The text-form reads give the text that arrived together with the failure that cut it short.
TEST(ReadFailureTest, TextReadsGiveWhatArrivedBesideTheFailure) {
  struct Case {
    std::string name;
    std::function<Decoded<std::string>(Client&)> call;
  } cases[] = {
      {"GetConfigString", [](Client& c) { return c.GetConfigString("proj", "cfg"); }},
      {"GetIndexString", [](Client& c) { return c.GetIndexString("proj", "ls"); }},
      {"GetDashboardString", [](Client& c) { return c.GetDashboardString("proj", "d"); }},
      {"GetResourceString", [](Client& c) { return c.GetResourceString("r"); }},
      {"GetResourceRecordString", [](Client& c) { return c.GetResourceRecordString("r", "1"); }},
  };
  ManageHarness h;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    h.fake.Script({cutReply()});
    auto got = k.call(*h.client);
    EXPECT_TRUE(isCutShort(got.err)) << got.err.Text();
    EXPECT_EQ(got.value, kBody.substr(0, kCut));
  }
}

// `body` gzip-encoded, as the transport offers to take replies that name no encoding of their
// own: long bodies cross the loopback in a few hundred kilobytes and are read decoded.
FakeReply gzipped(const std::string& body, size_t times = 1) {
  FakeReply r = replyWith(testsupport::MakeGzipRepeat(body, static_cast<int64_t>(times)).Whole());
  r.headers.push_back({"Content-Encoding", "gzip"});
  r.contentType = "application/octet-stream";
  return r;
}

// A body longer than the read may take is a read failure too, never an empty answer.
TEST(ReadFailureTest, ABodyOverTheLimitFailsTheRead) {
  const std::string names = R"({"count":1,"logstores":[")" +
                            std::string(base::http::kDefaultReadAllLimit, 'a') + R"("]})";
  const std::set<std::string> lenient = {"ListLogStore", "GetLogStore", "ListShipper", "HeartBeat",
                                         "GetAlertString"};
  ManageHarness h;
  for (const auto& row : readRows()) {
    if (!lenient.contains(row.name)) continue;
    SCOPED_TRACE(row.name);
    h.fake.Script({gzipped(names)});
    base::Error err = row.call(*h.client);
    ASSERT_TRUE(err) << "a body over the limit passed for a success";
    EXPECT_NE(err.Text().find(base::http::ErrBodyTooLarge.Text()), std::string::npos) << err.Text();
  }
}

// Replies of logs may be as long as a batch pull's, and no longer.
TEST(ReadFailureTest, QueryRepliesReadAsFarAsAPull) {
  auto logsOf = [](size_t valueSize) {
    return R"([{"k":")" + std::string(valueSize, 'v') + R"("}])";
  };
  ManageHarness h;
  const size_t beyondDefault = base::http::kDefaultReadAllLimit + 1024 * 1024;
  h.fake.Script({gzipped(logsOf(beyondDefault))});
  auto logs = h.client->GetLogs("proj", "ls", "", 1, 2, "*", 10, 0, false);
  ASSERT_TRUE(logs) << logs.error().Text();
  EXPECT_EQ(logs->Count, 3);
  ASSERT_EQ(logs->Logs.size(), 1u) << "a reply past 8 MiB read as no logs";
  EXPECT_EQ(logs->Logs[0].at("k").size(), beyondDefault);

  const size_t mib = 1024 * 1024;
  h.fake.Script({gzipped(std::string(mib, ' '), kLogsReadLimit / mib + 1)});
  auto tooLong = h.client->GetLogs("proj", "ls", "", 1, 2, "*", 10, 0, false);
  ASSERT_FALSE(tooLong) << "a reply past the pull's limit passed for a success";
  EXPECT_NE(tooLong.error().Text().find(base::http::ErrBodyTooLarge.Text()), std::string::npos)
      << tooLong.error().Text();
}

// A write is done once the service answers 200: a reply cut short after that changes nothing,
// except in the sub store family, whose changes report a failure to read their reply.
TEST(ReadFailureTest, WritesStandOnTheirStatus) {
  struct Case {
    std::string name;
    std::function<base::Error(Client&)> call;
    bool fails;
  } cases[] = {
      {"CreateLogStore", [](Client& c) { return c.CreateLogStore("proj", "ls", 30, 2, false, 0); },
       false},
      {"DeleteAlert", [](Client& c) { return c.DeleteAlert("proj", "a"); }, false},
      {"CheckLogstoreExist", [](Client& c) { return ErrorOf(c.CheckLogstoreExist("proj", "ls")); },
       false},
      {"DeleteSubStore", [](Client& c) { return c.DeleteSubStore("proj", "ls", "s"); }, true},
  };
  ManageHarness h;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    h.fake.Script({cutReply()});
    base::Error err = k.call(*h.client);
    if (k.fails) {
      EXPECT_TRUE(isCutShort(err)) << err.Text();
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
  }
}

}  // namespace
}  // namespace logservicesdk
