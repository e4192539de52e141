// Scheduled SQL jobs of the project's job collection ("/jobs") and their runs (job instances),
// each sent on the client's single-attempt path.
#include "logservice-sdk/client.h"
#include "logservice-sdk/errors.h"
#include "logservice-sdk/family_calls.h"
#include "logservice-sdk/jobs.h"
#include "logservice-sdk/manage.h"

namespace logservicesdk {

using calls::getRecord;
using calls::sendCommand;
using calls::sendRecord;

namespace {

// Jobs whose time range starts before this (2016-01-01 00:00 +08:00) are refused.
constexpr int64_t kEarliestFromTime = 1451577600;

// The path of one run of a job, shared by the read and the state change so that both address it
// alike. Job name and instance id each stay a single segment: "i/1" becomes i%2F1.
std::string instancePath(const std::string& jobName, const std::string& instanceId) {
  return ResourcePath({"jobs", jobName, "jobinstances", instanceId});
}

}  // namespace

// Checks the time range before anything is sent and accepts two shapes: a start after the limit
// with a later end, or the same start with an end of 0, meaning no end. A refusal is a plain
// error, so AsServiceError gives null for it.
base::Error Client::CreateScheduledSQL(const std::string& project,
                                       const ScheduledSQL& scheduledsql) {
  // A job without a configuration has no time range: it is refused like a range of zeros.
  int64_t from = scheduledsql.Configuration ? scheduledsql.Configuration->FromTime : 0;
  int64_t to = scheduledsql.Configuration ? scheduledsql.Configuration->ToTime : 0;
  // Both comparisons are strict. With from 1451577601, an end of 1451577602 passes, while an end
  // equal to the start does not; a start of exactly 1451577600 is refused as well.
  bool ranged = from > kEarliestFromTime && to > from;
  // Zero is the one end value that may lie before the start. A negative end fits neither shape and
  // is refused.
  bool endless = from > kEarliestFromTime && to == 0;
  if (!ranged && !endless) {
    return base::Errorf(
        "invalid fromTime: {} toTime: {}, please ensure fromTime more than 1451577600", from, to);
  }
  return sendRecord(*this, project, "POST", ResourcePath({"jobs"}), scheduledsql);
}

base::Error Client::DeleteScheduledSQL(const std::string& project, const std::string& name) {
  return sendCommand(*this, project, "DELETE", ResourcePath({"jobs", name}));
}

// The job to replace is found by the record's own Name, which also travels in the body. The time
// range is not checked here, unlike on creation, so a job with zero times is sent as it is.
base::Error Client::UpdateScheduledSQL(const std::string& project,
                                       const ScheduledSQL& scheduledsql) {
  return sendRecord(*this, project, "PUT", ResourcePath({"jobs", scheduledsql.Name}), scheduledsql);
}

Decoded<ScheduledSQL> Client::GetScheduledSQL(const std::string& project, const std::string& name) {
  return getRecord<ScheduledSQL>(*this, project, ResourcePath({"jobs", name}));
}

Decoded<ScheduledSqlList> Client::ListScheduledSQL(const std::string& project,
                                                   const std::string& name,
                                                   const std::string& displayName, int64_t offset,
                                                   int64_t size) {
  // jobName is sent even when empty, whereas an empty displayName leaves its key out. The order of
  // the appends does not matter, since FormQuery writes the keys sorted.
  QueryParams q{{"jobName", name}};
  if (!displayName.empty()) q.emplace_back("displayName", displayName);
  // The collection is addressed by the general "/jobs" path, so this fixed type is what asks for
  // scheduled SQL jobs.
  q.emplace_back("jobType", std::string(JobTypeScheduledSQL));
  q.emplace_back("offset", std::to_string(offset));
  q.emplace_back("size", std::to_string(size));
  return getRecord<ScheduledSqlList>(*this, project, ResourcePath({"jobs"}) + FormQuery(q));
}

Decoded<ScheduledSQLJobInstance> Client::GetScheduledSQLJobInstance(const std::string& projectName,
                                                                    const std::string& jobName,
                                                                    const std::string& instanceId,
                                                                    bool result) {
  return getRecord<ScheduledSQLJobInstance>(
      *this, projectName,
      instancePath(jobName, instanceId) + FormQuery({{"result", result ? "true" : "false"}}));
}

base::Error Client::ModifyScheduledSQLJobInstanceState(const std::string& projectName,
                                                       const std::string& jobName,
                                                       const std::string& instanceId,
                                                       const std::string& state) {
  // The comparison is exact: "running" and "RUNNING " are both refused, and no request goes out.
  // This refusal is wrapped as a client error, unlike the plain one for a bad time range.
  if (state != "RUNNING") {
    return NewClientError(base::Errorf("Invalid state: {}, state must be RUNNING.", state));
  }
  return sendCommand(*this, projectName, "PUT",
                     instancePath(jobName, instanceId) + FormQuery({{"state", state}}));
}

Decoded<ScheduledSqlJobInstances> Client::ListScheduledSQLJobInstances(
    const std::string& projectName, const std::string& jobName, const InstanceStatus& status) {
  // FromTime and ToTime travel under the names start and end, and they are passed on unchecked.
  QueryParams q{{"jobType", std::string(JobTypeScheduledSQL)},
                {"start", std::to_string(status.FromTime)},
                {"end", std::to_string(status.ToTime)},
                {"offset", std::to_string(status.Offset)},
                {"size", std::to_string(status.Size)}};
  // An empty State means runs in any state, which is expressed by omitting the key rather than
  // sending it empty.
  if (!status.State.empty()) q.emplace_back("state", status.State);
  return getRecord<ScheduledSqlJobInstances>(
      *this, projectName,
      ResourcePath({"jobs", jobName, "jobinstances"}) + FormQuery(std::move(q)));
}

}  // namespace logservicesdk
