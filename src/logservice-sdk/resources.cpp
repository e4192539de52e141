// Resources and their records. Resources live outside any project, so every call goes to the
// service host itself, never to a project's host, whatever project the client serves elsewhere.
// Each call is one signed attempt; a reply comes back only for status 200.
#include "logservice-sdk/models/resources.h"

#include "logservice-sdk/client.h"
#include "logservice-sdk/family_calls.h"
#include "logservice-sdk/manage.h"

namespace logservicesdk {

namespace {

constexpr std::string_view kNoProject;

using calls::bodilessCall;
using calls::getRecord;
using calls::jsonBodyCall;
using calls::sendCall;
using calls::sendRecord;

// A create or update: the body as given, with the JSON body headers; nothing of the reply is
// needed.
base::Error sendBody(Client& c, std::string method, std::string uri, std::string body) {
  Call call = jsonBodyCall(std::move(method), std::move(uri));
  call.body = std::move(body);
  return sendCall(c, kNoProject, call);
}

// A get or delete: the empty-body headers and no body.
base::Result<Reply> sendEmpty(Client& c, std::string method, std::string uri, ReplyUse use) {
  Call call = bodilessCall(std::move(method), std::move(uri));
  call.reply = use;
  return Send(c, kNoProject, call);
}

// A text-form get: the reply body unchanged, beside the failure that cut its reading short.
Decoded<std::string> getText(Client& c, std::string uri) {
  Decoded<std::string> out;
  auto r = sendEmpty(c, "GET", std::move(uri), ReplyUse::AsRead);
  if (!r) {
    out.err = r.error();
    return out;
  }
  out.value = std::move(r->body);
  out.err = r->readError;
  return out;
}

std::string recordsPath(std::string_view resourceName) {
  return ResourcePath({"resources", resourceName, "records"});
}

}  // namespace

base::Error Client::CreateResource(const Resource& resource) {
  return sendRecord(*this, kNoProject, "POST", ResourcePath({"resources"}), resource);
}

base::Error Client::CreateResourceString(const std::string& resourceStr) {
  return sendBody(*this, "POST", ResourcePath({"resources"}), resourceStr);
}

base::Error Client::UpdateResource(const Resource& resource) {
  return sendRecord(*this, kNoProject, "PUT", ResourcePath({"resources", resource.Name}), resource);
}

base::Error Client::UpdateResourceString(const std::string& resourceName,
                                         const std::string& resourceStr) {
  return sendBody(*this, "PUT", ResourcePath({"resources", resourceName}), resourceStr);
}

base::Error Client::DeleteResource(const std::string& name) {
  auto r = sendEmpty(*this, "DELETE", ResourcePath({"resources", name}), ReplyUse::Unused);
  return r ? base::Error() : r.error();
}

Decoded<Resource> Client::GetResource(const std::string& name) {
  return getRecord<Resource>(*this, kNoProject, ResourcePath({"resources", name}));
}

Decoded<std::string> Client::GetResourceString(const std::string& name) {
  return getText(*this, ResourcePath({"resources", name}));
}

Decoded<ListResourceResponse> Client::ListResource(const std::string& resourceType,
                                                   const std::string& resourceName, int64_t offset,
                                                   int64_t size) {
  // Empty type and name still send their keys, with empty values.
  return getRecord<ListResourceResponse>(
      *this, kNoProject,
      ResourcePath({"resources"}) + FormQuery({{"type", resourceType},
                                               {"names", resourceName},
                                               {"offset", std::to_string(offset)},
                                               {"size", std::to_string(size)}}));
}

base::Error Client::CreateResourceRecord(const std::string& resourceName,
                                         const ResourceRecord& record) {
  return sendRecord(*this, kNoProject, "POST", recordsPath(resourceName), record);
}

base::Error Client::CreateResourceRecordString(const std::string& resourceName,
                                               const std::string& recordStr) {
  return sendBody(*this, "POST", recordsPath(resourceName), recordStr);
}

base::Error Client::UpdateResourceRecord(const std::string& resourceName,
                                         const ResourceRecord& record) {
  return sendRecord(*this, kNoProject, "PUT",
                    ResourcePath({"resources", resourceName, "records", record.Id}), record);
}

// The text names the record itself: the path stops at the resource's records.
base::Error Client::UpdateResourceRecordString(const std::string& resourceName,
                                               const std::string& recordStr) {
  return sendBody(*this, "PUT", recordsPath(resourceName), recordStr);
}

// The record is named in the query ("ids"), not in the path.
base::Error Client::DeleteResourceRecord(const std::string& resourceName,
                                         const std::string& recordId) {
  auto r = sendEmpty(*this, "DELETE", recordsPath(resourceName) + FormQuery({{"ids", recordId}}),
                     ReplyUse::Unused);
  return r ? base::Error() : r.error();
}

Decoded<ResourceRecord> Client::GetResourceRecord(const std::string& resourceName,
                                                  const std::string& recordId) {
  return getRecord<ResourceRecord>(*this, kNoProject,
                                   ResourcePath({"resources", resourceName, "records", recordId}));
}

Decoded<std::string> Client::GetResourceRecordString(const std::string& resourceName,
                                                     const std::string& recordId) {
  return getText(*this, ResourcePath({"resources", resourceName, "records", recordId}));
}

Decoded<ListResourceRecordResponse> Client::ListResourceRecord(const std::string& resourceName,
                                                               int64_t offset, int64_t size) {
  return getRecord<ListResourceRecordResponse>(
      *this, kNoProject,
      recordsPath(resourceName) +
          FormQuery({{"offset", std::to_string(offset)}, {"size", std::to_string(size)}}));
}

}  // namespace logservicesdk
