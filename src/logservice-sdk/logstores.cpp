// Log stores: the units of storage inside a project, managed through the project handle and
// its retrying request path. The client's operations make a handle per call and forward.
#include "logservice-sdk/client.h"
#include "logservice-sdk/manage.h"

namespace logservicesdk {

namespace {

// The service's code for a log store that does not exist.
constexpr std::string_view kLogStoreNotExist = "LogStoreNotExist";

// Sends a call whose reply carries nothing the operation uses.
base::Error sendOnly(LogProject& p, Call call) {
  call.reply = ReplyUse::Unused;
  auto reply = Send(p, call);
  return reply ? base::Error() : NewClientError(reply.error());
}

template <typename Body>
base::Error sendBody(LogProject& p, std::string method, std::string uri, const Body& body) {
  auto text = Encode(body);
  if (!text) return NewClientError(text.error());
  return sendOnly(p, {.method = std::move(method),
                      .uri = std::move(uri),
                      .headers = HeaderSet::JSONBody,
                      .deflate = true,
                      .body = std::move(*text)});
}

base::Result<std::vector<std::string>> listLogStores(LogProject& p, std::string uri) {
  auto reply = Send(p, {.method = "GET", .uri = std::move(uri), .headers = HeaderSet::Bare});
  if (!reply) return base::Fail(NewClientError(reply.error()));
  LogStoreList list;
  // A reply read whole that does not decode is not reported: the names decoded so far are the
  // answer. A reply cut short failed above.
  (void)Decode(reply->body, list);
  return std::move(list.LogStores);
}

}  // namespace

base::Result<std::vector<std::string>> LogProject::ListLogStore() {
  return listLogStores(*this, ResourcePath({"logstores"}));
}

base::Result<std::vector<std::string>> LogProject::ListLogStoreV2(
    int offset, int size, const std::string& telemetryType) {
  // The service documents this order; every parameter is sent, an empty type included.
  return listLogStores(
      *this, ResourcePath({"logstores"}) + OrderedQuery({{"offset", std::to_string(offset)},
                                                         {"size", std::to_string(size)},
                                                         {"telemetryType", telemetryType}}));
}

base::Result<LogStore> LogProject::GetLogStore(const std::string& name) {
  auto reply =
      Send(*this,
           {.method = "GET", .uri = ResourcePath({"logstores", name}), .headers = HeaderSet::Bare});
  if (!reply) return base::Fail(NewClientError(reply.error()));
  LogStore s;
  // A reply read whole that does not decode is not reported: the handle holds what was
  // decoded.
  (void)Decode(reply->body, static_cast<LogStoreRecord&>(s));
  // The handle addresses the store that was asked for, whatever the reply names.
  s.Name = name;
  s.project = *this;
  return s;
}

base::Error LogProject::CreateLogStore(const std::string& name, int ttl, int shardCnt,
                                       bool autoSplit, int maxSplitShard) {
  CreateLogStoreBody body{.Name = name,
                          .TTL = ttl,
                          .ShardCount = shardCnt,
                          .AutoSplit = autoSplit,
                          .MaxSplitShard = maxSplitShard,
                          .WebTracking = false};
  return sendBody(*this, "POST", ResourcePath({"logstores"}), body);
}

base::Error LogProject::CreateLogStoreV2(const LogStoreRecord& logstore) {
  return sendBody(*this, "POST", ResourcePath({"logstores"}), logstore);
}

base::Error LogProject::DeleteLogStore(const std::string& name) {
  return sendOnly(
      *this,
      {.method = "DELETE", .uri = ResourcePath({"logstores", name}), .headers = HeaderSet::Bare});
}

base::Error LogProject::UpdateLogStore(const std::string& name, int ttl, int shardCnt) {
  UpdateLogStoreBody body{.Name = name, .TTL = ttl, .ShardCount = shardCnt};
  return sendBody(*this, "PUT", ResourcePath({"logstores", name}), body);
}

base::Error LogProject::UpdateLogStoreV2(const LogStoreRecord& logstore) {
  return sendBody(*this, "PUT", ResourcePath({"logstores", logstore.Name}), logstore);
}

base::Result<bool> LogProject::CheckLogstoreExist(const std::string& name) {
  auto reply = Send(*this, {.method = "GET",
                            .uri = ResourcePath({"logstores", name}),
                            .headers = HeaderSet::Bare,
                            .reply = ReplyUse::Unused});
  if (reply) return true;
  if (const Error* e = AsServiceError(reply.error()); e && e->Code == kLogStoreNotExist) {
    return false;
  }
  return base::Fail(reply.error());
}

// ---- the client's forwarders ----

base::Result<std::vector<std::string>> Client::ListLogStore(const std::string& project) {
  return convert(*this, project).ListLogStore();
}

base::Result<std::vector<std::string>> Client::ListLogStoreV2(const std::string& project,
                                                              int offset, int size,
                                                              const std::string& telemetryType) {
  return convert(*this, project).ListLogStoreV2(offset, size, telemetryType);
}

base::Result<LogStore> Client::GetLogStore(const std::string& project,
                                           const std::string& logstore) {
  return convert(*this, project).GetLogStore(logstore);
}

base::Error Client::CreateLogStore(const std::string& project, const std::string& logstore, int ttl,
                                   int shardCnt, bool autoSplit, int maxSplitShard) {
  return convert(*this, project).CreateLogStore(logstore, ttl, shardCnt, autoSplit, maxSplitShard);
}

base::Error Client::CreateLogStoreV2(const std::string& project, const LogStoreRecord& logstore) {
  return convert(*this, project).CreateLogStoreV2(logstore);
}

base::Error Client::DeleteLogStore(const std::string& project, const std::string& logstore) {
  return convert(*this, project).DeleteLogStore(logstore);
}

base::Error Client::UpdateLogStore(const std::string& project, const std::string& logstore, int ttl,
                                   int shardCnt) {
  return convert(*this, project).UpdateLogStore(logstore, ttl, shardCnt);
}

base::Error Client::UpdateLogStoreV2(const std::string& project, const LogStoreRecord& logstore) {
  return convert(*this, project).UpdateLogStoreV2(logstore);
}

base::Result<bool> Client::CheckLogstoreExist(const std::string& project,
                                              const std::string& logstore) {
  return convert(*this, project).CheckLogstoreExist(logstore);
}

}  // namespace logservicesdk
