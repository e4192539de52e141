#include <lz4.h>

#include <limits>

#include "logservice-sdk/client.h"
#include "logservice-sdk/decimal.h"
#include "logservice-sdk/manage.h"

namespace logservicesdk {

namespace {

// The largest output one LZ4 block of `compressed` bytes can have: no byte of a block expands
// to more than 255 bytes, and the decoder's sizes are ints.
int64_t maxBlockOutput(size_t compressed) {
  constexpr int64_t kMaxRatio = 255;
  constexpr int64_t kIntMax = std::numeric_limits<int>::max();
  if (compressed >= static_cast<size_t>(kIntMax / kMaxRatio)) return kIntMax;
  return static_cast<int64_t>(compressed) * kMaxRatio;
}

// Reads a pull reply: the compression, the next cursor and the raw size from its headers, then
// the body as one LZ4 block that must give exactly the raw size. A raw size the body cannot
// hold is refused before anything is allocated.
Decoded<LogsBytes> decodeLogsBytes(const Reply& reply) {
  Decoded<LogsBytes> r;
  auto compressType = reply.Header("x-log-compresstype");
  if (!compressType) return {.err = base::NewError("can't find 'x-log-compresstype' header")};
  if (*compressType != "lz4") {
    return {.err = base::Errorf("unexpected compress type:{}", *compressType)};
  }
  auto cursor = reply.Header("x-log-cursor");
  if (!cursor) return {.err = base::NewError("can't find 'x-log-cursor' header")};
  auto rawSizeText = reply.Header("x-log-bodyrawsize");
  if (!rawSizeText) {
    r.value.nextCursor = *cursor;
    r.err = base::NewError("can't find 'x-log-bodyrawsize' header");
    return r;
  }
  auto rawSize = ParseDecimal(*rawSizeText);
  if (!rawSize) return {.err = rawSize.error()};
  const std::string& body = reply.body;
  if (*rawSize < 0 || *rawSize > maxBlockOutput(body.size())) {
    return {.err = base::Errorf("lz4: a {}-byte block cannot hold the {} bytes the reply announces",
                                body.size(), *rawSize)};
  }
  r.value.nextCursor = *cursor;
  if (*rawSize == 0) return r;
  std::string& out = r.value.out;
  out.assign(static_cast<size_t>(*rawSize), '\0');
  int n = LZ4_decompress_safe(body.data(), out.data(), static_cast<int>(body.size()),
                              static_cast<int>(out.size()));
  if (n < 0) {
    r.err = base::NewError("lz4: malformed block");
  } else if (n != *rawSize) {
    out.resize(static_cast<size_t>(n));
    r.err = base::Errorf("lz4: the block holds {} bytes, the reply announced {}", n, *rawSize);
  }
  return r;
}

}  // namespace

Decoded<LogsBytes> LogStore::GetLogsBytes(int64_t shardID, const std::string& cursor,
                                          const std::string& endCursor, int64_t logGroupMaxCount) {
  QueryParams query{{"type", "logs"}, {"cursor", cursor}};
  if (!endCursor.empty()) query.emplace_back("end_cursor", endCursor);
  query.emplace_back("count", std::to_string(logGroupMaxCount));
  auto reply =
      Send(project, {.method = "GET",
                     .uri = ResourcePath({"logstores", Name, "shards", std::to_string(shardID)}) +
                            OrderedQuery(query),
                     .extra = {{"Accept", "application/x-protobuf"}, {"Accept-Encoding", "lz4"}},
                     .readLimit = kLogsReadLimit});
  // A body that did not arrive whole fails here with the read error, as a failed request.
  if (!reply) return {.err = reply.error()};
  return decodeLogsBytes(*reply);
}

base::Result<PulledLogs> LogStore::PullLogs(int64_t shardID, const std::string& cursor,
                                            const std::string& endCursor,
                                            int64_t logGroupMaxCount) {
  auto bytes = GetLogsBytes(shardID, cursor, endCursor, logGroupMaxCount);
  if (bytes.err) return base::Fail(bytes.err);
  PulledLogs pulled;
  if (auto err = Unmarshal(pulled.gl, bytes.value.out)) return base::Fail(err);
  pulled.nextCursor = std::move(bytes.value.nextCursor);
  return pulled;
}

Decoded<LogsBytes> Client::GetLogsBytes(const std::string& project, const std::string& logstore,
                                        int64_t shardID, const std::string& cursor,
                                        const std::string& endCursor, int64_t logGroupMaxCount) {
  return convertLogstore(*this, project, logstore)
      .GetLogsBytes(shardID, cursor, endCursor, logGroupMaxCount);
}

base::Result<PulledLogs> Client::PullLogs(const std::string& project, const std::string& logstore,
                                          int64_t shardID, const std::string& cursor,
                                          const std::string& endCursor, int64_t logGroupMaxCount) {
  return convertLogstore(*this, project, logstore)
      .PullLogs(shardID, cursor, endCursor, logGroupMaxCount);
}

}  // namespace logservicesdk
