/*
 * Creates, updates, reads, deletes and checks for the index of one log store. The work is done on
 * the LogStore handle, whose methods go through a few local helpers that build the path and send
 * the request; the Client forms only make such a handle and pass the call on. Writes take either
 * an Index, which is encoded first, or a text sent as it is. Request failures are returned as Send
 * reports them, without further wrapping.
 */
#include "logservice-sdk/client.h"
#include "logservice-sdk/manage.h"

namespace logservicesdk {

namespace {

// The service's code for a store without an index.
constexpr std::string_view kIndexConfigNotExist = "IndexConfigNotExist";

// The operations share this one path, so only the method tells them apart.
std::string indexPath(const std::string& logstore) {
  return ResourcePath({"logstores", logstore, "index"});
}

// Create and update: the body sent as it is; the reply is not read.
base::Error putIndex(LogStore& s, const char* method, std::string body) {
  auto reply = Send(s.project, {.method = method,
                                .uri = indexPath(s.Name),
                                .headers = HeaderSet::JSONBody,
                                .deflate = true,
                                .body = std::move(body),
                                .reply = ReplyUse::Unused});
  return reply ? base::Error() : reply.error();
}

// Encodes first and hands the text to the overload above, so an index that cannot be encoded is
// returned as an error with nothing sent.
base::Error putIndex(LogStore& s, const char* method, const Index& index) {
  auto body = Encode(index);
  if (!body) return body.error();
  return putIndex(s, method, std::move(*body));
}

// The caller picks how a cut-off body is treated: GetIndex needs it whole to decode it,
// GetIndexString takes whatever arrived.
base::Result<Reply> readIndex(LogStore& s, ReplyUse use) {
  return Send(s.project, {.method = "GET",
                          .uri = indexPath(s.Name),
                          .headers = HeaderSet::EmptyBody,
                          .deflate = true,
                          .reply = use});
}

}  // namespace

base::Error LogStore::CreateIndex(const Index& index) { return putIndex(*this, "POST", index); }
// The text is not parsed or checked here, so a malformed one is sent too.
base::Error LogStore::CreateIndexString(const std::string& indexStr) {
  return putIndex(*this, "POST", indexStr);
}
base::Error LogStore::UpdateIndex(const Index& index) { return putIndex(*this, "PUT", index); }
base::Error LogStore::UpdateIndexString(const std::string& indexStr) {
  return putIndex(*this, "PUT", indexStr);
}

base::Error LogStore::DeleteIndex() {
  auto reply = Send(project, {.method = "DELETE",
                              .uri = indexPath(Name),
                              .headers = HeaderSet::EmptyBody,
                              .deflate = true,
                              .reply = ReplyUse::Unused});
  return reply ? base::Error() : reply.error();
}

base::Result<std::shared_ptr<Index>> LogStore::GetIndex() {
  auto reply = readIndex(*this, ReplyUse::Whole);
  if (!reply) return base::Fail(reply.error());
  auto index = std::make_shared<Index>();
  // Unlike the reads on a project handle, a reply that does not decode is a failure here, so a
  // caller never gets a half-filled index.
  if (Decode(reply->body, *index)) return base::Fail(NewBadResponseError(*reply));
  return index;
}

Decoded<std::string> LogStore::GetIndexString() {
  // The text that arrived, beside the failure that cut it short.
  auto reply = readIndex(*this, ReplyUse::AsRead);
  if (!reply) return {.err = reply.error()};
  // Text and error can both be set. A caller has to check `err` before it takes the text as
  // complete.
  return {std::move(reply->body), reply->readError};
}

// Existence is found by reading and decoding the index, so a reply that does not decode gives an
// error and not true. Only the service's own code for a missing index becomes false; other
// failures, such as a refused request, stay errors and must not be read as absence.
base::Result<bool> LogStore::CheckIndexExist() {
  auto index = GetIndex();
  if (index) return true;
  // The pointer is null when the error is not a service error, hence the test before its code is
  // read.
  const Error* e = AsServiceError(index.error());
  if (e && e->Code == kIndexConfigNotExist) return false;
  return base::Fail(index.error());
}

base::Error Client::CreateIndex(const std::string& project, const std::string& logstore,
                                const Index& index) {
  return convertLogstore(*this, project, logstore).CreateIndex(index);
}

base::Error Client::UpdateIndex(const std::string& project, const std::string& logstore,
                                const Index& index) {
  return convertLogstore(*this, project, logstore).UpdateIndex(index);
}

base::Error Client::DeleteIndex(const std::string& project, const std::string& logstore) {
  return convertLogstore(*this, project, logstore).DeleteIndex();
}

base::Result<std::shared_ptr<Index>> Client::GetIndex(const std::string& project,
                                                      const std::string& logstore) {
  return convertLogstore(*this, project, logstore).GetIndex();
}

base::Error Client::CreateIndexString(const std::string& project, const std::string& logstore,
                                      const std::string& indexStr) {
  return convertLogstore(*this, project, logstore).CreateIndexString(indexStr);
}

base::Error Client::UpdateIndexString(const std::string& project, const std::string& logstore,
                                      const std::string& indexStr) {
  return convertLogstore(*this, project, logstore).UpdateIndexString(indexStr);
}

Decoded<std::string> Client::GetIndexString(const std::string& project,
                                            const std::string& logstore) {
  // Passes on both halves of the result, the text and the error beside it.
  return convertLogstore(*this, project, logstore).GetIndexString();
}

}  // namespace logservicesdk
