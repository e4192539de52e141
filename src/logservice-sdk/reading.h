// What the read operations of the log-service client give back beside the generated records:
// the results of a batch pull, and the record methods of queries.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "logservice-sdk/log_pb.h"
#include "logservice-sdk/models/read.h"

namespace logservicesdk {

// A batch pull as bytes: the decompressed protobuf data of the log groups and the cursor at
// which the next pull starts.
struct LogsBytes {
  std::string out;
  std::string nextCursor;
};

// A batch pull decoded.
struct PulledLogs {
  LogGroupList gl;
  std::string nextCursor;
};

// The query parameters of `req`: type "log", from, to, topic, line, offset, reverse, powerSql
// and query, every one present (empty texts as empty values, flags as "true" or "false").
std::vector<std::pair<std::string, std::string>> ToURLParams(const GetLogRequest& req);

// Whether the service's result is complete: the progress text, in any letter case, is
// "complete".
bool IsComplete(const GetLogsResponse& r);
bool IsComplete(const GetLogLinesResponse& r);
bool IsComplete(const GetHistogramsResponse& r);
bool IsComplete(const GetContextLogsResponse& r);

// The strings of the "keys" list of the query information in `Contents` (none without the
// list). `Contents` that is not a JSON object of lists fails with the decoder's error.
base::Result<std::vector<std::string>> GetKeys(const GetLogsResponse& r);
base::Result<std::vector<std::string>> GetKeys(const GetLogLinesResponse& r);

}  // namespace logservicesdk
