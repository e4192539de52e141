// ETL jobs: the scheduled jobs of the project's job collection ("/jobs"), sent on the client's
// single-attempt path, and the function-based jobs of the project ("/etljobs"), sent on the
// project handle's retried path.
#include "base/json/parser.h"
#include "logservice-sdk/client.h"
#include "logservice-sdk/family_calls.h"
#include "logservice-sdk/manage.h"

namespace logservicesdk {

using calls::getRecord;
using calls::makeCall;
using calls::sendCommand;
using calls::sendRecord;

// ---- jobs of the job collection ----

base::Error Client::CreateETL(const std::string& project, const ETL& etljob) {
  return sendRecord(*this, project, "POST", ResourcePath({"jobs"}), etljob);
}

Decoded<ETL> Client::GetETL(const std::string& project, const std::string& etlName) {
  return getRecord<ETL>(*this, project, ResourcePath({"jobs", etlName}));
}

base::Error Client::UpdateETL(const std::string& project, const ETL& etljob) {
  return sendRecord(*this, project, "PUT", ResourcePath({"jobs", etljob.Name}), etljob);
}

base::Error Client::DeleteETL(const std::string& project, const std::string& etlName) {
  return sendCommand(*this, project, "DELETE", ResourcePath({"jobs", etlName}));
}

Decoded<ListETLResponse> Client::ListETL(const std::string& project, int offset, int size) {
  return getRecord<ListETLResponse>(
      *this, project,
      ResourcePath({"jobs"}) +
          FormQuery({{"offset", std::to_string(offset)}, {"size", std::to_string(size)}}));
}

base::Error Client::StartETL(const std::string& project, const std::string& name) {
  return sendCommand(*this, project, "PUT",
                     ResourcePath({"jobs", name}) + FormQuery({{"action", "START"}}));
}

base::Error Client::StopETL(const std::string& project, const std::string& name) {
  return sendCommand(*this, project, "PUT",
                     ResourcePath({"jobs", name}) + FormQuery({{"action", "STOP"}}));
}

// ---- function-based jobs of the project ----

namespace {

// A job's function parameters may arrive as the JSON text of an object; they are held as the
// object, so that the job is written back as one.
base::Error readETLJob(std::string_view body, ETLJob& job) {
  if (auto err = Decode(body, job)) return err;
  if (job.FunctionParameter.IsString()) {
    auto parsed = base::json::Parse(job.FunctionParameter.text());
    if (!parsed) return parsed.error();
    if (!parsed->IsObject() && !parsed->IsNull()) {
      return base::NewError("json: cannot unmarshal functionParameter text into an object");
    }
    job.FunctionParameter = std::move(*parsed);
  }
  return {};
}

// Sends `job` as the JSON body (with deflate offered); the reply is released unread.
base::Error sendETLJob(LogProject& project, std::string method, std::string uri,
                       const ETLJob& job) {
  auto body = Encode(job);
  if (!body) return NewClientError(body.error());
  Call call = makeCall(std::move(method), std::move(uri), HeaderSet::JSONBody, true);
  call.body = std::move(*body);
  call.reply = ReplyUse::Unused;
  auto reply = Send(project, call);
  if (!reply) return reply.error();
  return {};
}

}  // namespace

base::Error LogProject::CreateETLJob(const ETLJob& j) {
  return sendETLJob(*this, "POST", ResourcePath({"etljobs"}), j);
}

base::Result<ETLJob> LogProject::GetETLJob(const std::string& name) {
  auto reply = Send(*this, makeCall("GET", ResourcePath({"etljobs", name}), HeaderSet::Bare));
  if (!reply) return base::Fail(reply.error());
  ETLJob job;
  if (auto err = readETLJob(reply->body, job)) return base::Fail(err);
  return job;
}

base::Error LogProject::UpdateETLJob(const std::string& name, const ETLJob& job) {
  return sendETLJob(*this, "PUT", ResourcePath({"etljobs", name}), job);
}

base::Error LogProject::DeleteETLJob(const std::string& name) {
  Call call = makeCall("DELETE", ResourcePath({"etljobs", name}), HeaderSet::Bare);
  call.reply = ReplyUse::Unused;
  auto reply = Send(*this, call);
  if (!reply) return reply.error();
  return {};
}

base::Result<std::vector<std::string>> LogProject::ListETLJobs() {
  auto reply = Send(*this, makeCall("GET", ResourcePath({"etljobs"}), HeaderSet::Bare));
  if (!reply) return base::Fail(reply.error());
  ETLJobNameList names;
  if (auto err = Decode(reply->body, names)) return base::Fail(err);
  return std::move(names.EtlJobNameList);
}

}  // namespace logservicesdk
