/*
 * Checks the dashboard and chart calls at three levels: the JSON text of the records, the request
 * that each call sends, and the result made from scripted replies. The sample records and their
 * expected texts at the top serve both the record test and the golden rows, so a change to a
 * sample must be matched in its text. Replies are used up in the order they were scripted, which
 * ties the order of the calls to the script. Unlike the consumer group lists, a dashboard or chart
 * reply that is no JSON must surface as a client error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "logservice-sdk/client.h"
#include "logservice-sdk/manage_test_support.h"
#include "support/assertions.h"

namespace logservicesdk {
namespace {

using testing::GoldenRow;
using testing::ManageHarness;

// The values cover several number forms: 1.5 as a fraction, 5 written without a decimal point, and
// 1e-7 with an exponent. The x position stays unset and must still appear as "xPos":0.
Chart sampleChart() {
  Chart c;
  c.Title = "c1";
  c.Type = "line";
  // The order is logstore, topic, query, start and end, as the expected text shows.
  c.Search = {"app", "", "* | select count(1)", "-900s", "now"};
  c.Display.XAxisKeys = {"t"};
  c.Display.YPosition = 1.5;
  c.Display.Width = 5;
  c.Display.Height = 1e-7;
  c.Display.DisplayName = "C";
  return c;
}
// The comparison is made on the whole text, so field order and number form count. The middle piece
// needs the delimiter x because it contains a closing parenthesis followed by a quote, which would
// end a plain raw string early.
const char* const kChartJSON =
    R"({"title":"c1","type":"line","search":{"logstore":"app","topic":"",)"
    R"x("query":"* | select count(1)","start":"-900s","end":"now"},)x"
    R"("display":{"xAxis":["t"],"xPos":0,"yPos":1.5,"width":5,"height":1e-7,"displayName":"C"}})";

// The space in the name stays as it is in the body and turns into %20 in the path of an update.
// The description is left unset and is written as an empty string.
Dashboard sampleDashboard() { return {.DashboardName = "d 1", .DisplayName = "D"}; }
// A chart list never set is written as null, which reads back.
const char* const kDashboardJSON =
    R"({"dashboardName":"d 1","description":"","charts":null,"displayName":"D"})";

// Unset fields are not treated alike: an empty chart leaves "xAxis" out, but still writes its
// zeros and empty strings.
TEST(DashboardRecordsTest, ChartsAndDashboardsAreWrittenAsTheServiceReadsThem) {
  // Marshal already runs while the table is built; a failure is held in the result and reported in
  // the loop under the name of its case.
  struct Case {
    std::string name;
    base::Result<std::string> got;
    std::string want;
  } cases[] = {
      {"chart", Marshal(sampleChart()), kChartJSON},
      {"chart without axes or placement", Marshal(Chart{}),
       R"({"title":"","type":"","search":{"logstore":"","topic":"","query":"","start":"",)"
       R"("end":""},"display":{"xPos":0,"yPos":0,"width":0,"height":0,"displayName":""}})"},
      {"dashboard", Marshal(sampleDashboard()), kDashboardJSON},
  };
  for (const auto& c : cases) {
    // Has to come before the dereference below, since a failed result holds no text.
    ASSERT_TRUE(c.got) << c.name;
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
  Chart big;
  big.Display.Width = 1e21;
  // A large number takes an exponent with a plus sign. value_or turns a failed Marshal into an
  // empty text, so the search finds nothing and the check fails in the normal way.
  EXPECT_NE(Marshal(big).value_or("").find(R"("width":1e+21)"), std::string::npos);
}

// Calls without a body expect HeaderSet::EmptyBody here, while consumer group calls without one
// expect HeaderSet::Bare, so the rows of the two families cannot be exchanged.
TEST(DashboardsGoldenTest, EveryOperationSendsItsRequest) {
  ManageHarness h;
  const std::string host = "proj.logs.test";
  h.CheckAll({
      {.name = "CreateChart posts to the dashboard's chart list",
       .call = [](Client& c) { return c.CreateChart("proj", "d", sampleChart()); },
       .method = "POST",
       .host = host,
       .target = "/dashboards/d/charts",
       .headers = HeaderSet::JSONBody,
       .body = kChartJSON},
      {.name = "UpdateChart addresses the list, not the chart",
       .call = [](Client& c) { return c.UpdateChart("proj", "d", sampleChart()); },
       .method = "PUT",
       .host = host,
       .target = "/dashboards/d/charts",
       .headers = HeaderSet::JSONBody,
       .body = kChartJSON},
      {.name = "DeleteChart",
       .call = [](Client& c) { return c.DeleteChart("proj", "d", "c"); },
       .method = "DELETE",
       .host = host,
       .target = "/dashboards/d/charts/c",
       .headers = HeaderSet::EmptyBody},
      {.name = "GetChart, names escaped",
       .call = [](Client& c) { return c.GetChart("proj", "a/b", "c?d").err; },
       .method = "GET",
       .host = host,
       .target = "/dashboards/a%2Fb/charts/c%3Fd",
       .headers = HeaderSet::EmptyBody},
      {.name = "CreateDashboard",
       .call = [](Client& c) { return c.CreateDashboard("proj", sampleDashboard()); },
       .method = "POST",
       .host = host,
       .target = "/dashboards",
       .headers = HeaderSet::JSONBody,
       .body = kDashboardJSON},
      {.name = "UpdateDashboard addresses the record's name",
       .call = [](Client& c) { return c.UpdateDashboard("proj", sampleDashboard()); },
       .method = "PUT",
       .host = host,
       .target = "/dashboards/d%201",
       .headers = HeaderSet::JSONBody,
       .body = kDashboardJSON},
      {.name = "CreateDashboardString sends the text as it is",
       .call = [](Client& c) { return c.CreateDashboardString("proj", "{ not checked"); },
       .method = "POST",
       .host = host,
       .target = "/dashboards",
       .headers = HeaderSet::JSONBody,
       .body = "{ not checked"},
      {.name = "UpdateDashboardString addresses its argument",
       .call =
           [](Client& c) {
             // The body names "other" while the target must be d2, which shows that the text is
             // not searched for a name.
             return c.UpdateDashboardString("proj", "d2", R"({"dashboardName":"other"})");
           },
       .method = "PUT",
       .host = host,
       .target = "/dashboards/d2",
       .headers = HeaderSet::JSONBody,
       .body = R"({"dashboardName":"other"})"},
      {.name = "DeleteDashboard",
       .call = [](Client& c) { return c.DeleteDashboard("proj", "d"); },
       .method = "DELETE",
       .host = host,
       .target = "/dashboards/d",
       .headers = HeaderSet::EmptyBody},
      {.name = "GetDashboard",
       .call = [](Client& c) { return c.GetDashboard("proj", "d").err; },
       .method = "GET",
       .host = host,
       .target = "/dashboards/d",
       .headers = HeaderSet::EmptyBody},
      {.name = "GetDashboardString",
       .call = [](Client& c) { return c.GetDashboardString("proj", "d").err; },
       .method = "GET",
       .host = host,
       .target = "/dashboards/d",
       .headers = HeaderSet::EmptyBody},
      {.name = "ListDashboard: filter and paging as headers, no query",
       .call = [](Client& c) { return c.ListDashboard("proj", "", 0, 500).err; },
       .method = "GET",
       .host = host,
       .target = "/dashboards",
       .headers = HeaderSet::EmptyBody,
       .extra = {{"dashboardName", ""}, {"offset", "0"}, {"size", "500"}}},
      {.name = "ListDashboardV2",
       .call = [](Client& c) { return c.ListDashboardV2("proj", "ops", 10, 20).err; },
       .method = "GET",
       .host = host,
       .target = "/dashboards",
       .headers = HeaderSet::EmptyBody,
       .extra = {{"dashboardName", "ops"}, {"offset", "10"}, {"size", "20"}}},
  });
}

TEST(DashboardsRepliesTest, RepliesDecodeOrFailAsClientErrors) {
  ManageHarness h;
  // The replies go, in this order, to GetDashboard, GetChart, GetDashboard and GetDashboardString.
  h.fake.Script(
      {{200, {}, R"({"dashboardName":"d","charts":[{"title":"c","display":{"width":2.5}}]})"},
       {200, {}, "<html>"},
       {200, {}, "<html>"},
       {200, {}, "<html>"}});
  auto d = h.client->GetDashboard("proj", "d");
  EXPECT_OK(d.err);
  ASSERT_EQ(d.value.ChartList.size(), 1u);
  EXPECT_EQ(d.value.ChartList[0].Display.Width, 2.5);

  // The elements of a braced list are evaluated from left to right, so GetChart takes the second
  // reply and GetDashboard the third.
  base::Error errs[] = {h.client->GetChart("proj", "d", "c").err,
                        h.client->GetDashboard("proj", "d").err};
  for (const auto& err : errs) {
    const Error* e = AsServiceError(err);
    ASSERT_NE(e, nullptr) << err.Text();
    // The status received was 200, but the failure arose while decoding, so the code is -1.
    EXPECT_EQ(e->HTTPCode, -1);
    EXPECT_EQ(e->Code, "ClientError");
  }
  auto text = h.client->GetDashboardString("proj", "d");
  // The text that failed to decode above is a success here, because the string form returns it as
  // it came.
  EXPECT_OK(text.err);
  EXPECT_EQ(text.value, "<html>");

  // The lists: names, count and total; the detailed entries are the second form's only.
  const std::string body = R"({"dashboards":["d1","d2"],"total":7,"count":2,)"
                           R"("dashboardItems":[{"dashboardName":"d1","displayName":"One"},null]})";
  // The same body is scripted twice, so a difference between the two results can only come from
  // the client.
  h.fake.Script({{200, {}, body}, {200, {}, body}});
  auto v1 = h.client->ListDashboard("proj", "", 0, 500);
  EXPECT_OK(v1.err);
  EXPECT_EQ(v1.value.DashboardList, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(v1.value.Count, 2);
  // Total is read from the reply, not counted: it is 7 although only two names are listed.
  EXPECT_EQ(v1.value.Total, 7);
  EXPECT_TRUE(v1.value.DashboardItems.empty());
  auto v2 = h.client->ListDashboardV2("proj", "", 0, 500);
  EXPECT_OK(v2.err);
  // A null counts in this list: one entry and one null give two items, whereas the consumer group
  // listing skips a null.
  ASSERT_EQ(v2.value.DashboardItems.size(), 2u);
  EXPECT_EQ(v2.value.DashboardItems[0].DisplayName, "One");
}

// The first Take clears what the harness has recorded, so that the later check speaks only for the
// two charts with unusable numbers.
TEST(DashboardsRepliesTest, FailuresBeforeAndAfterSending) {
  ManageHarness h;
  (void)h.Take();
  // A number that JSON cannot hold is not sent.
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    Chart c = sampleChart();
    c.Display.Width = bad;
    base::Error err = h.client->CreateChart("proj", "d", c);
    const Error* e = AsServiceError(err);
    ASSERT_NE(e, nullptr) << err.Text();
    EXPECT_EQ(e->Code, "ClientError");
  }
  // Nothing was recorded, so both failures arose before a request was sent.
  EXPECT_TRUE(h.Take().empty());

  // The service's error arrives as it came, with the status received.
  h.fake.Script({{403,
                  {{"x-log-requestid", "r-9"}},
                  R"({"errorCode":"Unauthorized","errorMessage":"denied","httpCode":500})"}});
  auto got = h.client->GetDashboardString("proj", "d");
  const Error* e = AsServiceError(got.err);
  ASSERT_NE(e, nullptr);
  // The status of the reply wins over the "httpCode" of 500 in the body.
  EXPECT_EQ(e->HTTPCode, 403);
  EXPECT_EQ(e->Code, "Unauthorized");
  EXPECT_EQ(e->RequestID, "r-9");
  // The body of a failed request feeds the error and must not show up as dashboard text.
  EXPECT_TRUE(got.value.empty());
}

}  // namespace
}  // namespace logservicesdk
