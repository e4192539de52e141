// Consumer groups of a log store, and the two calls a member of a group makes while it reads:
// the heartbeat (the shards it holds) and the checkpoints (how far each shard was consumed).
// Each is one signed attempt of the client to the project's host; the service's errors pass
// through NewClientError, so any other failure arrives as a client error.
//
// The requests that carry a body still send the empty-body headers ("x-log-bodyrawsize" 0):
// that is how the service takes them.
#include <string>
#include <vector>

#include "logservice-sdk/client.h"
#include "logservice-sdk/family_calls.h"
#include "logservice-sdk/manage.h"
#include "logservice-sdk/models/record_json.h"

namespace logservicesdk {

using calls::makeCall;

namespace {

std::string groupsPath(const std::string& logstore) {
  return ResourcePath({"logstores", logstore, "consumergroups"});
}

std::string groupPath(const std::string& logstore, const std::string& cgName) {
  return ResourcePath({"logstores", logstore, "consumergroups", cgName});
}

// As sendEncoded, with a request failure also passed through NewClientError.
base::Error sendGroupCall(Client& client, const std::string& project, Call call,
                          base::Result<std::string> body) {
  return NewClientError(calls::sendEncoded(client, project, std::move(call), std::move(body)));
}

// A reply array of records: null elements are left out, so that a reply with holes still
// gives each listed entry once. The decoder's failure is returned as it is.
template <typename T>
base::Error decodeList(std::string_view body, std::vector<T>& out) {
  std::vector<std::shared_ptr<T>> items;
  base::Error err = UnmarshalJSON(body, items, "list");
  out.reserve(items.size());
  for (auto& item : items) out.push_back(std::move(*item));
  return err;
}

}  // namespace

base::Error Client::CreateConsumerGroup(const std::string& project, const std::string& logstore,
                                        const ConsumerGroup& cg) {
  return sendGroupCall(*this, project, makeCall("POST", groupsPath(logstore), HeaderSet::EmptyBody),
                       Encode(cg));
}

base::Error Client::UpdateConsumerGroup(const std::string& project, const std::string& logstore,
                                        const ConsumerGroup& cg) {
  return sendGroupCall(
      *this, project,
      makeCall("PUT", groupPath(logstore, cg.ConsumerGroupName), HeaderSet::EmptyBody), Encode(cg));
}

base::Error Client::DeleteConsumerGroup(const std::string& project, const std::string& logstore,
                                        const std::string& cgName) {
  Call call = makeCall("DELETE", groupPath(logstore, cgName), HeaderSet::Bare);
  call.reply = ReplyUse::Unused;
  auto reply = Send(*this, project, call);
  return reply ? base::Error() : NewClientError(reply.error());
}

Decoded<std::vector<ConsumerGroup>> Client::ListConsumerGroup(const std::string& project,
                                                              const std::string& logstore) {
  Decoded<std::vector<ConsumerGroup>> out;
  auto reply = Send(*this, project, makeCall("GET", groupsPath(logstore), HeaderSet::Bare));
  if (!reply) {
    out.err = NewClientError(reply.error());
    return out;
  }
  // The listing names a group under "name"; the caller's record under "consumerGroup".
  std::vector<getConsumerGroup> listed;
  out.err = decodeList(reply->body, listed);
  out.value.reserve(listed.size());
  for (auto& g : listed) {
    out.value.push_back({std::move(g.ConsumerGroupName), g.Timeout, g.InOrder});
  }
  return out;
}

base::Result<std::vector<int64_t>> Client::HeartBeat(
    const std::string& project, const std::string& logstore, const std::string& cgName,
    const std::string& consumer, const std::vector<int64_t>& heartBeatShardIDs) {
  base::json::Writer w;
  WriteJSON(w, heartBeatShardIDs);
  Call call = makeCall(
      "POST",
      groupPath(logstore, cgName) + FormQuery({{"type", "heartbeat"}, {"consumer", consumer}}),
      HeaderSet::EmptyBody);
  call.body = w.Take();
  auto reply = Send(*this, project, call);
  // A reply cut short fails like the request: it must not pass for a heartbeat that holds no
  // shard.
  if (!reply) return base::Fail(NewClientError(reply.error()));
  // A reply read whole that does not decode is not reported: the shards decoded so far (none
  // for a reply that is not an array of integers) are the answer.
  std::vector<int64_t> shards;
  (void)UnmarshalJSON(reply->body, shards, "shards");  // failures mean fewer shards, see above
  return shards;
}

base::Error Client::UpdateCheckpoint(const std::string& project, const std::string& logstore,
                                     const std::string& cgName, const std::string& consumer,
                                     int64_t shardID, const std::string& checkpoint,
                                     bool forceSuccess) {
  return sendGroupCall(*this, project,
                       makeCall("POST",
                                groupPath(logstore, cgName) +
                                    FormQuery({{"type", "checkpoint"},
                                               {"consumer", consumer},
                                               {"forceSuccess", forceSuccess ? "true" : "false"}}),
                                HeaderSet::EmptyBody),
                       Encode(checkpointUpdate{checkpoint, shardID}));
}

Decoded<std::vector<ConsumerGroupCheckPoint>> Client::GetCheckpoint(const std::string& project,
                                                                    const std::string& logstore,
                                                                    const std::string& cgName) {
  Decoded<std::vector<ConsumerGroupCheckPoint>> out;
  auto reply = Send(*this, project, makeCall("GET", groupPath(logstore, cgName), HeaderSet::Bare));
  if (!reply) {
    out.err = NewClientError(reply.error());
    return out;
  }
  out.err = decodeList(reply->body, out.value);
  return out;
}

}  // namespace logservicesdk
