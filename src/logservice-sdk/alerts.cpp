// Saved searches and alerts: each operation is one signed attempt of the client to the
// project's host. Alerts are jobs of type "Alert" in the project's job collection.
#include "logservice-sdk/alerts.h"

#include <string>

#include "base/json/writer.h"
#include "logservice-sdk/client.h"
#include "logservice-sdk/family_calls.h"
#include "logservice-sdk/models/record_json.h"

namespace logservicesdk {

using calls::bodilessCall;
using calls::headerListCall;
using calls::jsonBodyCall;
using calls::readRecord;
using calls::sendCall;
using calls::sendEncoded;

// The keys are written by hand in byte order, so a new key has to be placed at its sort position.
// An empty string is still written as "", and CreateTime and LastModifiedTime are left out even
// when the record holds them.
base::Result<std::string> MarshalJSON(const Alert& alert) {
  base::json::Writer w;
  auto text = [&w](std::string_view key, std::string_view value) {
    w.Key(key);
    w.String(value);
  };
  w.BeginObject();
  w.Key("configuration");
  WriteJSON(w, alert.Configuration);
  text("description", alert.Description);
  text("displayName", alert.DisplayName);
  text("name", alert.Name);
  w.Key("schedule");
  WriteJSON(w, alert.Schedule);
  text("state", alert.State);
  text("status", alert.Status);
  // A constant, not a field of the record, so the caller can't set or forget it.
  text("type", "Alert");
  w.EndObject();
  // One check after the last write stands for all the writes before it: a text is handed out only
  // when the writer holds no error, so the caller never gets a partial object.
  if (w.error()) return base::Fail(w.error());
  return w.Take();
}

// ---- saved searches ----

base::Error Client::CreateSavedSearch(const std::string& project, const SavedSearch& savedSearch) {
  return sendEncoded(*this, project, jsonBodyCall("POST", ResourcePath({"savedsearches"})),
                     Encode(savedSearch));
}

// The record's name is both the address and a member of the body, so this call can't rename: a
// changed name addresses another saved search. The path form is escaped, "s a/b" becoming
// s%20a%2Fb, while the body keeps it raw.
base::Error Client::UpdateSavedSearch(const std::string& project, const SavedSearch& savedSearch) {
  return sendEncoded(
      *this, project,
      jsonBodyCall("PUT", ResourcePath({"savedsearches", savedSearch.SavedSearchName})),
      Encode(savedSearch));
}

base::Error Client::DeleteSavedSearch(const std::string& project,
                                      const std::string& savedSearchName) {
  return sendCall(*this, project,
                  bodilessCall("DELETE", ResourcePath({"savedsearches", savedSearchName})));
}

Decoded<SavedSearch> Client::GetSavedSearch(const std::string& project,
                                            const std::string& savedSearchName) {
  return readRecord<SavedSearch>(
      *this, project, bodilessCall("GET", ResourcePath({"savedsearches", savedSearchName})));
}

// Sends the same request as ListSavedSearchV2, with filter and paging in headers; the two differ
// only in what they return. Inside the body this method's name hides the record type of the same
// name, hence the leading ::logservicesdk.
Decoded<::logservicesdk::ListSavedSearch> Client::ListSavedSearch(
    const std::string& project, const std::string& savedSearchName, int64_t offset, int64_t size) {
  auto out = readRecord<::logservicesdk::ListSavedSearch>(
      *this, project,
      headerListCall(ResourcePath({"savedsearches"}), "savedsearchName", savedSearchName, offset,
                     size));
  out.value.SavedsearchItems.clear();  // the detailed entries belong to the second form
  return out;
}

Decoded<::logservicesdk::ListSavedSearch> Client::ListSavedSearchV2(
    const std::string& project, const std::string& savedSearchName, int64_t offset, int64_t size) {
  return readRecord<::logservicesdk::ListSavedSearch>(
      *this, project,
      headerListCall(ResourcePath({"savedsearches"}), "savedsearchName", savedSearchName, offset,
                     size));
}

// ---- alerts ----

base::Error Client::CreateAlert(const std::string& project, const Alert& alert) {
  return sendEncoded(*this, project, jsonBodyCall("POST", ResourcePath({"jobs"})),
                     MarshalJSON(alert));
}

base::Error Client::UpdateAlert(const std::string& project, const Alert& alert) {
  return sendEncoded(*this, project, jsonBodyCall("PUT", ResourcePath({"jobs", alert.Name})),
                     MarshalJSON(alert));
}

// The text goes out as given, without MarshalJSON, so nothing here adds "type": the caller's text
// has to carry it.
base::Error Client::CreateAlertString(const std::string& project, const std::string& alert) {
  return sendEncoded(*this, project, jsonBodyCall("POST", ResourcePath({"jobs"})), alert);
}

// The address comes from alertName alone; a different "name" inside the text is neither read nor
// compared.
base::Error Client::UpdateAlertString(const std::string& project, const std::string& alertName,
                                      const std::string& alert) {
  return sendEncoded(*this, project, jsonBodyCall("PUT", ResourcePath({"jobs", alertName})), alert);
}

base::Error Client::DeleteAlert(const std::string& project, const std::string& alertName) {
  return sendCall(*this, project, bodilessCall("DELETE", ResourcePath({"jobs", alertName})));
}

// The switch travels in the query with no body, so the alert's definition needn't be fetched or
// sent again.
base::Error Client::DisableAlert(const std::string& project, const std::string& alertName) {
  return sendCall(
      *this, project,
      bodilessCall("PUT", ResourcePath({"jobs", alertName}) + FormQuery({{"action", "disable"}})));
}

base::Error Client::EnableAlert(const std::string& project, const std::string& alertName) {
  return sendCall(
      *this, project,
      bodilessCall("PUT", ResourcePath({"jobs", alertName}) + FormQuery({{"action", "enable"}})));
}

Decoded<Alert> Client::GetAlert(const std::string& project, const std::string& alertName) {
  return readRecord<Alert>(*this, project, bodilessCall("GET", ResourcePath({"jobs", alertName})));
}

// Bypasses readRecord, so a body that isn't JSON is still a success here.
base::Result<std::string> Client::GetAlertString(const std::string& project,
                                                 const std::string& alertName) {
  auto reply = Send(*this, project, bodilessCall("GET", ResourcePath({"jobs", alertName})));
  // A body that did not arrive whole fails like the request: a cut text is not the alert.
  if (!reply) return base::Fail(reply.error());
  return std::move(reply->body);
}

// Unlike the saved search lists, this one puts filter and paging in the query. An empty alertName
// is still sent, as jobName=, while an empty dashboard leaves its parameter out.
Decoded<AlertList> Client::ListAlert(const std::string& project, const std::string& alertName,
                                     const std::string& dashboard, int64_t offset, int64_t size) {
  QueryParams query{{"jobName", alertName},
                    {"jobType", "Alert"},
                    {"offset", std::to_string(offset)},
                    {"size", std::to_string(size)}};
  // Appending last doesn't decide the place in the URL: the query comes out in key order, as in
  // offset=20&resourceProvider=d%261~&size=5.
  if (!dashboard.empty()) query.emplace_back("resourceProvider", dashboard);
  return readRecord<AlertList>(*this, project,
                               bodilessCall("GET", ResourcePath({"jobs"}) + FormQuery(query)));
}

}  // namespace logservicesdk
