// Dashboards and the charts on them: each operation is one signed attempt of the client to the
// project's host. A chart is created and updated through its dashboard's chart list; the
// chart's title in the body names it there.
#include <string>

#include "logservice-sdk/client.h"
#include "logservice-sdk/family_calls.h"

namespace logservicesdk {

using calls::bodilessCall;
using calls::headerListCall;
using calls::jsonBodyCall;
using calls::readRecord;
using calls::sendCall;
using calls::sendEncoded;

namespace {

// ResourcePath gets the parts one by one and escapes each, so a slash in a name stays inside its
// segment: "a/b" gives /dashboards/a%2Fb/charts.
std::string chartList(const std::string& dashboardName) {
  return ResourcePath({"dashboards", dashboardName, "charts"});
}

// Serves the calls that address a single chart, GetChart and DeleteChart. A chart named "c?d"
// becomes c%3Fd, so its question mark cannot start a query.
std::string chartPath(const std::string& dashboardName, const std::string& chartName) {
  return ResourcePath({"dashboards", dashboardName, "charts", chartName});
}

// Both listing forms build their call here, so they send the same request and differ only in what
// they keep of the reply. Name filter and paging travel as headers; an empty name is sent as an
// empty header, not left out.
Call dashboardList(const std::string& dashboardName, int64_t offset, int64_t size) {
  return headerListCall(ResourcePath({"dashboards"}), "dashboardName", dashboardName, offset, size);
}

}  // namespace

// ---- charts ----

base::Error Client::CreateChart(const std::string& project, const std::string& dashboardName,
                                const Chart& chart) {
  // Encode fails for a number that JSON cannot hold, such as a NaN width. sendEncoded then returns
  // a client error and no request goes out.
  return sendEncoded(*this, project, jsonBodyCall("POST", chartList(dashboardName)), Encode(chart));
}

base::Error Client::UpdateChart(const std::string& project, const std::string& dashboardName,
                                const Chart& chart) {
  // Path and body are the same as for creation; only the method sets an update apart.
  return sendEncoded(*this, project, jsonBodyCall("PUT", chartList(dashboardName)), Encode(chart));
}

base::Error Client::DeleteChart(const std::string& project, const std::string& dashboardName,
                                const std::string& chartName) {
  // A deletion has no body that could name the chart, so the name goes into the path.
  return sendCall(*this, project, bodilessCall("DELETE", chartPath(dashboardName, chartName)));
}

Decoded<Chart> Client::GetChart(const std::string& project, const std::string& dashboardName,
                                const std::string& chartName) {
  // A reply that is no JSON, such as "<html>", comes back as a client error with HTTPCode -1, even
  // if its status was 200.
  return readRecord<Chart>(*this, project,
                           bodilessCall("GET", chartPath(dashboardName, chartName)));
}

// ---- dashboards ----

base::Error Client::CreateDashboard(const std::string& project, const Dashboard& dashboard) {
  return sendEncoded(*this, project, jsonBodyCall("POST", ResourcePath({"dashboards"})),
                     Encode(dashboard));
}

base::Error Client::UpdateDashboard(const std::string& project, const Dashboard& dashboard) {
  // Path and body take the name from the same record, so they agree. Changing DashboardName before
  // the call therefore addresses another dashboard.
  return sendEncoded(*this, project,
                     jsonBodyCall("PUT", ResourcePath({"dashboards", dashboard.DashboardName})),
                     Encode(dashboard));
}

base::Error Client::CreateDashboardString(const std::string& project,
                                          const std::string& dashboardStr) {
  // The text goes out unparsed, so the caller has to supply valid JSON.
  return sendEncoded(*this, project, jsonBodyCall("POST", ResourcePath({"dashboards"})),
                     dashboardStr);
}

base::Error Client::UpdateDashboardString(const std::string& project,
                                          const std::string& dashboardName,
                                          const std::string& dashboardStr) {
  // The argument alone picks the dashboard. A different name inside the text is neither noticed
  // nor corrected.
  return sendEncoded(*this, project,
                     jsonBodyCall("PUT", ResourcePath({"dashboards", dashboardName})),
                     dashboardStr);
}

base::Error Client::DeleteDashboard(const std::string& project, const std::string& name) {
  return sendCall(*this, project, bodilessCall("DELETE", ResourcePath({"dashboards", name})));
}

Decoded<Dashboard> Client::GetDashboard(const std::string& project, const std::string& name) {
  return readRecord<Dashboard>(*this, project,
                               bodilessCall("GET", ResourcePath({"dashboards", name})));
}

Decoded<std::string> Client::GetDashboardString(const std::string& project,
                                                const std::string& name) {
  // Sends the same request as GetDashboard but does not decode the reply, so text that is not JSON
  // is returned as well.
  Call call = bodilessCall("GET", ResourcePath({"dashboards", name}));
  call.reply = ReplyUse::AsRead;  // the text that arrived, beside the failure that cut it short
  auto reply = Send(*this, project, call);
  // Covers a service error too: a 403 gives an empty text and the error.
  if (!reply) return {{}, reply.error()};
  // Text and error can both be set, when reading broke off midway. A caller has to look at the
  // error even if the text is not empty.
  return {std::move(reply->body), reply->readError};
}

Decoded<ListDashboardResponse> Client::ListDashboard(const std::string& project,
                                                     const std::string& dashboardName,
                                                     int64_t offset, int64_t size) {
  // The reply is decoded in full and trimmed afterwards, so names, count, total and error stay as
  // they were read.
  auto out =
      readRecord<ListDashboardResponse>(*this, project, dashboardList(dashboardName, offset, size));
  out.value.DashboardItems.clear();  // the detailed entries belong to the second form
  return out;
}

Decoded<ListDashboardResponse> Client::ListDashboardV2(const std::string& project,
                                                       const std::string& dashboardName,
                                                       int64_t offset, int64_t size) {
  // Hands back the decoded reply whole, detailed entries included.
  return readRecord<ListDashboardResponse>(*this, project,
                                           dashboardList(dashboardName, offset, size));
}

}  // namespace logservicesdk
