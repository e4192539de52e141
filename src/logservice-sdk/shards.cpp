/*
 * Lists, splits and merges the shards of a logstore, and turns shard positions into cursors and
 * cursors into times. Listing and fetching a cursor are done by LogStore, with the Client versions
 * building a LogStore and forwarding to it. Splitting, merging and reading a cursor's time go
 * through the client's own Send instead, and the two routes report failures differently. The time
 * before a cursor is found by computing the preceding cursor locally and then asking for its time.
 */
#include <limits>

#include "base/text/text.h"
#include "logservice-sdk/client.h"
#include "logservice-sdk/decimal.h"
#include "logservice-sdk/manage.h"
#include "logservice-sdk/models/record_json.h"

namespace logservicesdk {

namespace {

using ShardList = std::vector<std::shared_ptr<Shard>>;

// The logstore name is one path segment, and the shard id is written in decimal without a range
// check.
std::string shardPath(const std::string& logstore, int64_t shardID) {
  return ResourcePath({"logstores", logstore, "shards", std::to_string(shardID)});
}

// Split and merge: one attempt on the client's path, the reply a list of shards; a read
// failure is a client error, a decoding failure the decoder's own error.
base::Result<ShardList> changeShards(Client& c, const std::string& project,
                                     const std::string& logstore, int64_t shardID,
                                     QueryParams query) {
  // AsRead hands back a body that could not be read in full together with readError, so that error
  // has to be checked before the body is decoded.
  auto reply = Send(c, project,
                    {.method = "POST",
                     .uri = shardPath(logstore, shardID) + FormQuery(query),
                     .reply = ReplyUse::AsRead});
  if (!reply) return base::Fail(reply.error());
  if (reply->readError) return base::Fail(NewClientError(reply->readError));
  ShardList shards;
  if (auto err = UnmarshalJSON(reply->body, shards, "Shard")) return base::Fail(err);
  return shards;
}

// The cursor just before `cursor`: the service's cursors are the Base64 text of a decimal
// position.
base::Result<std::string> previousCursor(std::string_view cursor) {
  // The argument is unpacked, lowered by one and packed again: "MTAx" is the text 101, which
  // becomes 100 and returns as "MTAw". Text that is not Base64, or not a decimal number inside it,
  // ends as a client error.
  auto text = base::text::Base64Decode(cursor);
  if (!text) return base::Fail(NewClientError(text.error()));
  auto position = ParseDecimal(*text);
  if (!position) return base::Fail(NewClientError(position.error()));
  // Subtracting one from the smallest int64_t would overflow, which is undefined for signed
  // integers, so this position is refused first.
  if (*position == std::numeric_limits<int64_t>::min()) {
    return base::Fail(
        NewClientError(base::Errorf("cursor position {} has none before it", *position)));
  }
  // Zero is no lower limit here: position 0 gives the cursor for -1, and it is left to the service
  // to judge it.
  return base::text::Base64Encode(std::to_string(*position - 1));
}

}  // namespace

// A failed exchange is wrapped as a client error here, while GetCursor below passes the same
// failure on as it came.
base::Result<ShardList> LogStore::ListShards() {
  auto reply = Send(project, {.method = "GET", .uri = ResourcePath({"logstores", Name, "shards"})});
  if (!reply) return base::Fail(NewClientError(reply.error()));
  ShardList shards;
  // The decoder's error is used just as a signal. The caller gets an error built from the reply
  // instead.
  if (UnmarshalJSON(reply->body, shards, "Shard")) return base::Fail(NewBadResponseError(*reply));
  return shards;
}

// The starting point travels as the caller's text in "from" and is not interpreted here.
base::Result<std::string> LogStore::GetCursor(int64_t shardID, const std::string& from) {
  auto reply = Send(project, {.method = "GET",
                              .uri = shardPath(Name, shardID) +
                                     OrderedQuery({{"type", "cursor"}, {"from", from}})});
  if (!reply) return base::Fail(reply.error());
  CursorReply cursor;
  if (Decode(reply->body, cursor)) return base::Fail(NewBadResponseError(*reply));
  return cursor.Cursor;
}

base::Result<ShardList> Client::ListShards(const std::string& project,
                                           const std::string& logstore) {
  // Going through LogStore means that this call takes over its error wrapping, which differs from
  // that of split and merge.
  return convertLogstore(*this, project, logstore).ListShards();
}

base::Result<ShardList> Client::SplitShard(const std::string& project, const std::string& logstore,
                                           int64_t shardID, const std::string& splitKey) {
  return changeShards(*this, project, logstore, shardID, {{"action", "split"}, {"key", splitKey}});
}

base::Result<ShardList> Client::MergeShards(const std::string& project, const std::string& logstore,
                                            int64_t shardID) {
  // Merging names a single shard and sends no key, so the caller does not choose the partner.
  return changeShards(*this, project, logstore, shardID, {{"action", "merge"}});
}

base::Result<std::string> Client::GetCursor(const std::string& project, const std::string& logstore,
                                            int64_t shardID, const std::string& from) {
  return convertLogstore(*this, project, logstore).GetCursor(shardID, from);
}

// Asks the service for the time of a cursor and reads the answer as whole seconds since 1970.
Decoded<std::chrono::sys_seconds> Client::GetCursorTime(const std::string& project,
                                                        const std::string& logstore,
                                                        int64_t shardID,
                                                        const std::string& cursor) {
  auto reply = Send(*this, project,
                    {.method = "GET",
                     .uri = shardPath(logstore, shardID) +
                            FormQuery({{"cursor", cursor}, {"type", "cursor_time"}}),
                     .reply = ReplyUse::AsRead});
  if (!reply) return {.err = reply.error()};
  if (reply->readError) return {.err = NewClientError(reply->readError)};
  CursorTimeReply t;
  base::Error err = Decode(reply->body, t);
  // A decoding failure is returned beside a time, not in place of one, so callers must look at err
  // before using the value.
  return {std::chrono::sys_seconds(std::chrono::seconds(t.CursorTime)), err};
}

Decoded<std::chrono::sys_seconds> Client::GetPrevCursorTime(const std::string& project,
                                                            const std::string& logstore,
                                                            int64_t shardID,
                                                            const std::string& cursor) {
  // A malformed cursor fails here without a request. A good one costs a single request, since the
  // step back is done locally.
  auto prev = previousCursor(cursor);
  if (!prev) return {.err = prev.error()};
  return GetCursorTime(project, logstore, shardID, *prev);
}

}  // namespace logservicesdk
