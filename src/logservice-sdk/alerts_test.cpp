/*
 * Checks the client's saved search and alert operations from both ends: the exact request each one
 * produces, and what the client makes of scripted replies. The sample alert and its golden JSON
 * serve both the form tests and the request table, so a change to the written form shows up in
 * both. The reply tests queue replies on the harness's fake before they call, because calls are
 * answered in queue order. They look at the returned error and value separately, since a failed
 * decode can still carry fields.
 */
#include "logservice-sdk/alerts.h"

#include <gtest/gtest.h>

#include "logservice-sdk/client.h"
#include "logservice-sdk/manage_test_support.h"
#include "support/assertions.h"

namespace logservicesdk {
namespace {

using fakes::log_service::Reply;
using testing::GoldenRow;
using testing::ManageHarness;

// The name holds a space and a slash so that the path has something to escape while the body shows
// it raw; the empty Topic shows that an empty string is still written.
SavedSearch sampleSavedSearch() {
  return {.SavedSearchName = "s a/b",
          .SearchQuery = "* | select 1",
          .Logstore = "app",
          .Topic = "",
          .DisplayName = "S"};
}
const char* const kSavedSearchJSON =
    R"({"savedsearchName":"s a/b","searchQuery":"* | select 1","logstore":"app","topic":"",)"
    R"("displayName":"S"})";

// Builds fresh shared objects on each call, so a test may change its alert without touching
// another's. Members left alone, such as the labels and the template configuration, appear in
// kAlertJSON as null.
Alert sampleAlert() {
  Alert a;
  a.Name = "a1";
  a.DisplayName = "CPU high";
  a.Description = "d";
  a.State = "Enabled";
  a.Status = "ENABLED";
  a.CreateTime = 111;  // set by the service: never sent
  a.LastModifiedTime = 222;
  a.Configuration = std::make_shared<AlertConfiguration>();
  auto& c = *a.Configuration;
  c.Condition = "count > 3";
  c.NotificationList = {{.Type = "Email", .Content = "c", .EmailList = {"ops@example.com"}}};
  c.NotifyThreshold = 1;
  c.Throttling = "5m";
  c.Version = "2.0";
  c.Type = "default";
  c.Dashboard = "dash";
  c.Threshold = 1;
  c.NoDataSeverity = Severity::Medium;
  c.SendResolved = true;
  c.QueryList = {{.ChartTitle = "t",
                  .LogStore = "app",
                  .Query = "*",
                  .TimeSpanType = "Relative",
                  .Start = "-15m",
                  .End = "now",
                  .StoreType = "log",
                  .PowerSqlMode = "auto"}};
  c.Annotations = {{"title", "x"}};
  // Nested braces fill one entry by position: severity 8, then its evalCondition with condition
  // "cnt" and an empty countCondition.
  c.SeverityConfigurations = {{Severity::High, {"cnt", ""}}};
  c.GroupConfiguration.Type = "no_group";
  // Filled by position, so the order of the record's fields matters: useDefault, repeatInterval,
  // alertPolicyId, actionPolicyId.
  c.PolicyConfiguration = {false, "1m", "builtin", "a"};
  a.Schedule = std::make_shared<Schedule>();
  a.Schedule->Type = "FixedRate";
  a.Schedule->Interval = "1m";
  return a;
}
// The alert's own form: eight keys in byte order, no service times, "type" "Alert"; inside, the
// records in their field order, unset lists as null and the group and policy always objects.
const char* const kAlertJSON =
    R"({"configuration":{"condition":"count \u003e 3","muteUntil":0,)"
    R"("notificationList":[{"type":"Email","content":"c","emailList":["ops@example.com"]}],)"
    R"("notifyThreshold":1,"throttling":"5m","version":"2.0","type":"default",)"
    R"("templateConfiguration":null,"dashboard":"dash","threshold":1,"noDataFire":false,)"
    R"("noDataSeverity":6,"sendResolved":true,"queryList":[{"chartTitle":"t","logStore":"app",)"
    R"("query":"*","timeSpanType":"Relative","start":"-15m","end":"now","storeType":"log",)"
    R"("project":"","store":"","region":"","roleArn":"","dashboardId":"","powerSqlMode":"auto"}],)"
    R"("annotations":[{"key":"title","value":"x"}],"labels":null,)"
    R"("severityConfigurations":[{"severity":8,"evalCondition":{"condition":"cnt",)"
    R"("countCondition":""}}],"joinConfigurations":null,)"
    R"("groupConfiguration":{"type":"no_group","fields":null},)"
    R"("policyConfiguration":{"useDefault":false,"repeatInterval":"1m",)"
    R"("alertPolicyId":"builtin","actionPolicyId":"a"},"autoAnnotation":false},)"
    R"("description":"d","displayName":"CPU high","name":"a1",)"
    R"("schedule":{"type":"FixedRate","interval":"1m","cronExpression":"","delay":0,)"
    R"("dayOfWeek":0,"hour":0,"runImmediately":false},)"
    R"("state":"Enabled","status":"ENABLED","type":"Alert"})";

// Compares the whole text, so an extra key, a missing one or a changed order fails. The empty
// alert shows the two kinds of unset member side by side: the shared records become null, the
// strings "".
TEST(AlertFormTest, WritesTheEightKeysOnly) {
  struct Case {
    std::string name;
    Alert alert;
    std::string want;
  } cases[] = {
      {"empty alert",
       {},
       R"({"configuration":null,"description":"","displayName":"","name":"","schedule":null,)"
       R"("state":"","status":"","type":"Alert"})"},
      {"full alert", sampleAlert(), kAlertJSON},
  };
  for (const auto& c : cases) {
    auto got = MarshalJSON(c.alert);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(AlertFormTest, MapsAreSortedAndWhatIsWrittenReadsBack) {
  Alert a = sampleAlert();
  a.Configuration->TemplateConfiguration = std::make_shared<TemplateConfiguration>();
  // Entered as b, a and expected as a, b, so the written order can't come from insertion; the
  // headers below do the same with X-B and X-A.
  a.Configuration->TemplateConfiguration->Tokens = {{"b", "2"}, {"a", "1"}};
  a.Configuration->NotificationList[0].Headers = {{"X-B", "2"}, {"X-A", "1"}};
  auto written = MarshalJSON(a);
  ASSERT_TRUE(written);
  EXPECT_NE(written->find(R"("tokens":{"a":"1","b":"2"},"annotations":null)"), std::string::npos)
      << *written;
  EXPECT_NE(written->find(R"("headers":{"X-A":"1","X-B":"2"})"), std::string::npos) << *written;

  // Decoding takes the record's own keys (the service times included) and ignores "type".
  Alert back;
  ASSERT_FALSE(Unmarshal(*written, back));
  // The sample's 111 was never written, so there is nothing to read and the time stays 0.
  EXPECT_EQ(back.CreateTime, 0);
  auto again = MarshalJSON(back);
  ASSERT_TRUE(again);
  // Equal bytes mean that nothing MarshalJSON writes was lost or changed in decoding; the
  // unwritten times are outside this check.
  EXPECT_EQ(*again, *written);
  // "NAME" fills Name, so keys match without regard to case. The record is reused, so the "a1"
  // from the first decoding has to be replaced, and the times show that decoding reads members
  // which MarshalJSON leaves out.
  ASSERT_FALSE(Unmarshal(R"({"NAME":"n","createTime":5,"lastModifiedTime":6,"type":"x"})", back));
  EXPECT_EQ(back.Name, "n");
  EXPECT_EQ(back.CreateTime, 5);
  EXPECT_EQ(back.LastModifiedTime, 6);
}

// Each row pairs a call with the request expected from it. Reads pass their result through ErrorOf
// so that calls with different return types share one signature. A space is %20 in a path but + in
// a query: compare "s a/b" in the UpdateSavedSearch row with "a b" in the first ListAlert row.
TEST(AlertsGoldenTest, EveryOperationSendsItsRequest) {
  ManageHarness h;
  const std::string host = "proj.logs.test";
  // In the ListAlert rows the expected query is in key order, so resourceProvider stands between
  // offset and size. The row for an empty CreateAlertString names no body yet expects the JSON
  // header set, which tells it from the EmptyBody rows.
  h.CheckAll({
      {.name = "CreateSavedSearch",
       .call = [](Client& c) { return c.CreateSavedSearch("proj", sampleSavedSearch()); },
       .method = "POST",
       .host = host,
       .target = "/savedsearches",
       .headers = HeaderSet::JSONBody,
       .body = kSavedSearchJSON},
      {.name = "UpdateSavedSearch addresses the record's name, escaped",
       .call = [](Client& c) { return c.UpdateSavedSearch("proj", sampleSavedSearch()); },
       .method = "PUT",
       .host = host,
       .target = "/savedsearches/s%20a%2Fb",
       .headers = HeaderSet::JSONBody,
       .body = kSavedSearchJSON},
      {.name = "DeleteSavedSearch",
       .call = [](Client& c) { return c.DeleteSavedSearch("proj", "s1"); },
       .method = "DELETE",
       .host = host,
       .target = "/savedsearches/s1",
       .headers = HeaderSet::EmptyBody},
      {.name = "GetSavedSearch",
       .call = [](Client& c) { return testing::ErrorOf(c.GetSavedSearch("proj", "s1")); },
       .method = "GET",
       .host = host,
       .target = "/savedsearches/s1",
       .headers = HeaderSet::EmptyBody},
      {.name = "ListSavedSearch: filter and paging as headers, no query",
       .call = [](Client& c) { return testing::ErrorOf(c.ListSavedSearch("proj", "", 0, 100)); },
       .method = "GET",
       .host = host,
       .target = "/savedsearches",
       .headers = HeaderSet::EmptyBody,
       .extra = {{"savedsearchName", ""}, {"offset", "0"}, {"size", "100"}}},
      {.name = "ListSavedSearchV2",
       .call = [](Client& c) { return testing::ErrorOf(c.ListSavedSearchV2("proj", "s", 20, 5)); },
       .method = "GET",
       .host = host,
       .target = "/savedsearches",
       .headers = HeaderSet::EmptyBody,
       .extra = {{"savedsearchName", "s"}, {"offset", "20"}, {"size", "5"}}},
      {.name = "CreateAlert",
       .call = [](Client& c) { return c.CreateAlert("proj", sampleAlert()); },
       .method = "POST",
       .host = host,
       .target = "/jobs",
       .headers = HeaderSet::JSONBody,
       .body = kAlertJSON},
      {.name = "UpdateAlert addresses the alert's name",
       .call = [](Client& c) { return c.UpdateAlert("proj", sampleAlert()); },
       .method = "PUT",
       .host = host,
       .target = "/jobs/a1",
       .headers = HeaderSet::JSONBody,
       .body = kAlertJSON},
      {.name = "CreateAlertString with an empty text still sends a body",
       .call = [](Client& c) { return c.CreateAlertString("proj", ""); },
       .method = "POST",
       .host = host,
       .target = "/jobs",
       .headers = HeaderSet::JSONBody},
      {.name = "UpdateAlertString addresses its argument, not the text's name",
       .call = [](Client& c) { return c.UpdateAlertString("proj", "x/y", R"({"name":"other"})"); },
       .method = "PUT",
       .host = host,
       .target = "/jobs/x%2Fy",
       .headers = HeaderSet::JSONBody,
       .body = R"({"name":"other"})"},
      {.name = "DeleteAlert",
       .call = [](Client& c) { return c.DeleteAlert("proj", "a1"); },
       .method = "DELETE",
       .host = host,
       .target = "/jobs/a1",
       .headers = HeaderSet::EmptyBody},
      {.name = "DisableAlert",
       .call = [](Client& c) { return c.DisableAlert("proj", "x"); },
       .method = "PUT",
       .host = host,
       .target = "/jobs/x?action=disable",
       .headers = HeaderSet::EmptyBody},
      {.name = "EnableAlert",
       .call = [](Client& c) { return c.EnableAlert("proj", "x"); },
       .method = "PUT",
       .host = host,
       .target = "/jobs/x?action=enable",
       .headers = HeaderSet::EmptyBody},
      {.name = "GetAlert",
       .call = [](Client& c) { return testing::ErrorOf(c.GetAlert("proj", "a1")); },
       .method = "GET",
       .host = host,
       .target = "/jobs/a1",
       .headers = HeaderSet::EmptyBody},
      {.name = "GetAlertString",
       .call = [](Client& c) { return testing::ErrorOf(c.GetAlertString("proj", "a1")); },
       .method = "GET",
       .host = host,
       .target = "/jobs/a1",
       .headers = HeaderSet::EmptyBody},
      {.name = "ListAlert without a dashboard",
       .call = [](Client& c) { return testing::ErrorOf(c.ListAlert("proj", "a b", "", 0, 10)); },
       .method = "GET",
       .host = host,
       .target = "/jobs?jobName=a+b&jobType=Alert&offset=0&size=10",
       .headers = HeaderSet::EmptyBody},
      {.name = "ListAlert of a dashboard, any name",
       .call = [](Client& c) { return testing::ErrorOf(c.ListAlert("proj", "", "d&1~", 20, 5)); },
       .method = "GET",
       .host = host,
       .target = "/jobs?jobName=&jobType=Alert&offset=20&resourceProvider=d%261~&size=5",
       .headers = HeaderSet::EmptyBody},
  });
}

// Replies needn't match the records exactly: "searchquery" differs in case, "extra" is unknown and
// "queryList" is null, and none of these is an error.
TEST(AlertsRepliesTest, RecordsDecodeLeniently) {
  ManageHarness h;
  // Two replies in calling order: the first answers GetSavedSearch, the second GetAlert. Swapping
  // the calls would hand each the other's body.
  h.fake.Script({{200, {}, R"({"SavedSearchName":"s1","searchquery":"q","extra":1})"},
                 {200,
                  {},
                  R"({"name":"a1","type":"Alert","createTime":5,)"
                  R"("configuration":{"noDataSeverity":10,"queryList":null},)"
                  R"("schedule":{"type":"Cron","cronExpression":"0 * * * *"}})"}});
  auto ss = h.client->GetSavedSearch("proj", "s1");
  EXPECT_OK(ss.err);
  EXPECT_EQ(ss.value.SavedSearchName, "s1");
  EXPECT_EQ(ss.value.SearchQuery, "q");
  auto a = h.client->GetAlert("proj", "a1");
  EXPECT_OK(a.err);
  EXPECT_EQ(a.value.Name, "a1");
  EXPECT_EQ(a.value.CreateTime, 5);
  ASSERT_TRUE(a.value.Configuration && a.value.Schedule);
  EXPECT_EQ(a.value.Configuration->NoDataSeverity, Severity::Critical);
  EXPECT_TRUE(a.value.Configuration->QueryList.empty());
  EXPECT_EQ(a.value.Schedule->CronExpression, "0 * * * *");
}

// A 200 reply whose body can't be decoded still fails the call. The error has the service error's
// type but carries HTTPCode -1 and the code "ClientError", so it can't be mistaken for a status
// that the service sent.
TEST(AlertsRepliesTest, UndecodableRepliesAreClientErrorsWithWhatWasRead) {
  struct Case {
    std::string name;
    std::function<base::Error(Client&)> call;
    std::string body;
  } cases[] = {
      {"GetSavedSearch, not JSON", [](Client& c) { return c.GetSavedSearch("proj", "s").err; },
       "<html>"},
      {"GetAlert, not JSON", [](Client& c) { return c.GetAlert("proj", "a").err; }, "oops"},
      {"ListAlert, results not a list",
       [](Client& c) { return c.ListAlert("proj", "", "", 0, 10).err; },
       R"({"results":{},"total":1})"},
  };
  ManageHarness h;
  for (const auto& c : cases) {
    h.fake.Script({{200, {}, c.body}});
    base::Error err = c.call(*h.client);
    const Error* e = AsServiceError(err);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->HTTPCode, -1) << c.name;
    EXPECT_EQ(e->Code, "ClientError") << c.name;
  }

  // A member of the wrong kind fails the call, but what decoded is kept.
  h.fake.Script({{200, {}, R"({"savedsearchName":"s1","searchQuery":5,"logstore":"app"})"}});
  // The bad "searchQuery" stands between two good members: the name shows that earlier fields
  // survive, and Logstore that decoding goes on past the bad one.
  auto ss = h.client->GetSavedSearch("proj", "s1");
  ASSERT_NE(AsServiceError(ss.err), nullptr);
  EXPECT_NE(AsServiceError(ss.err)->Message.find("searchQuery"), std::string::npos);
  EXPECT_EQ(ss.value.SavedSearchName, "s1");
  EXPECT_EQ(ss.value.Logstore, "app");

  // The text form does not decode: the body comes back as it is.
  h.fake.Script({{200, {}, "not json"}});
  auto text = h.client->GetAlertString("proj", "a");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "not json");
}

// Total and Count are taken from the reply, not worked out from the list, and a missing number is
// 0. The second case shows it: count 2, no results, total 0. In the third, four entries with two
// nulls give two alerts, because null entries are skipped.
TEST(AlertsRepliesTest, ListsTakeWhatTheReplyHolds) {
  ManageHarness h;
  struct Case {
    std::string body;
    size_t alerts;
    int64_t total, count;
  } cases[] = {
      {R"({"total":3,"count":0,"results":null})", 0, 3, 0},
      {R"({"count":2})", 0, 0, 2},
      {R"({"total":2,"count":2,"results":[null,{"name":"a"},null,{"name":"b"}]})", 2, 2, 2},
  };
  for (const auto& c : cases) {
    h.fake.Script({{200, {}, c.body}});
    auto got = h.client->ListAlert("proj", "", "", 0, 10);
    EXPECT_OK(got.err) << c.body;
    EXPECT_EQ(got.value.Results.size(), c.alerts) << c.body;
    EXPECT_EQ(got.value.Total, c.total) << c.body;
    EXPECT_EQ(got.value.Count, c.count) << c.body;
  }

  h.fake.Script({{200, {}, R"({"savedsearches":null,"total":4})"}});
  auto none = h.client->ListSavedSearch("proj", "", 0, 100);
  EXPECT_OK(none.err);
  EXPECT_TRUE(none.value.Savedsearches.empty());
  EXPECT_EQ(none.value.Total, 4);
  EXPECT_EQ(none.value.Count, 0);

  // The detailed entries are the second form's only.
  const std::string body = R"({"total":1,"count":1,"savedsearches":["s1"],)"
                           R"("savedsearchItems":[{"savedsearchName":"s1","displayName":"One"}]})";
  // The same body is queued twice, so the difference between the two results comes from the client
  // and not from the reply.
  h.fake.Script({{200, {}, body}, {200, {}, body}});
  auto v1 = h.client->ListSavedSearch("proj", "", 0, 100);
  EXPECT_OK(v1.err);
  EXPECT_EQ(v1.value.Savedsearches, std::vector<std::string>{"s1"});
  EXPECT_TRUE(v1.value.SavedsearchItems.empty());
  auto v2 = h.client->ListSavedSearchV2("proj", "", 0, 100);
  EXPECT_OK(v2.err);
  ASSERT_EQ(v2.value.SavedsearchItems.size(), 1u);
  EXPECT_EQ(v2.value.SavedsearchItems[0].DisplayName, "One");
}

// Keeps two outcomes apart: a reply with an error status becomes a service error holding the
// reply's details, while a failed exchange gives an error for which AsServiceError returns null.
TEST(AlertsRepliesTest, FailuresOfTheRequestArriveUnchanged) {
  ManageHarness h;
  // The status received stands, whatever the body's "httpCode" says.
  Reply notFound{404,
                 {{"x-log-requestid", "r-1"}},
                 R"({"errorCode":"JobNotExist","errorMessage":"no job","httpCode":200})"};
  struct Case {
    std::string name;
    std::function<base::Error(Client&)> call;
  } cases[] = {
      {"GetAlert", [](Client& c) { return c.GetAlert("proj", "a").err; }},
      {"DeleteAlert", [](Client& c) { return c.DeleteAlert("proj", "a"); }},
      {"ListSavedSearch", [](Client& c) { return c.ListSavedSearch("proj", "", 0, 1).err; }},
      {"CreateAlertString", [](Client& c) { return c.CreateAlertString("proj", "{}"); }},
  };
  for (const auto& c : cases) {
    h.fake.Script({notFound});
    base::Error err = c.call(*h.client);
    const Error* e = AsServiceError(err);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->HTTPCode, 404) << c.name;
    EXPECT_EQ(e->Code, "JobNotExist") << c.name;
    EXPECT_EQ(e->Message, "no job") << c.name;
    // The request ID comes from the x-log-requestid header; the code and message come from the
    // JSON body.
    EXPECT_EQ(e->RequestID, "r-1") << c.name;
  }

  // Caller text that would break a header line is refused before anything is sent.
  (void)h.Take();
  // The name becomes the value of the savedsearchName header; its CR and LF would end that line
  // and start a second header, X-Evil.
  auto refused = h.client->ListSavedSearch("proj", "s\r\nX-Evil: 1", 0, 1);
  EXPECT_TRUE(refused.err);
  // The loop's requests were taken out above, so an empty result here speaks for the refused call
  // alone.
  EXPECT_TRUE(h.Take().empty());

  // A failure of the exchange itself is not made into a service error here.
  h.fake.Stop();
  // This stays the last step: with the fake stopped, a later call would have nothing to answer it.
  base::Error down = h.client->DisableAlert("proj", "a");
  EXPECT_TRUE(down);
  EXPECT_EQ(AsServiceError(down), nullptr) << down.Text();
}

}  // namespace
}  // namespace logservicesdk
