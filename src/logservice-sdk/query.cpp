/*
 * Runs the read queries of a log store: logs, logs as raw text lines, histograms and the context
 * of a log. A request becomes a parameter list, goes out through one shared GET helper, and the
 * reply is read from its headers, its JSON body or both. Failures to get a reply come back as
 * client errors, an unreadable body as a bad-response error that carries the reply, and an
 * unreadable count as the number parser's own error. The calls on a client build a store for the
 * names given and forward to it. No state is kept between calls.
 */
#include <limits>

#include "base/json/parser.h"
#include "base/text/text.h"
#include "logservice-sdk/client.h"
#include "logservice-sdk/decimal.h"
#include "logservice-sdk/manage.h"
#include "logservice-sdk/models/record_json.h"

namespace logservicesdk {

namespace {

// The service is sent words; std::to_string would turn a bool into "1" or "0".
const char* flag(bool b) { return b ? "true" : "false"; }

// A query of the store: GET on the store's path with `params`, answered with JSON as long as
// a batch pull's. Failures of the request, and a body that did not arrive whole, are client
// errors: a reply cut short must not pass for one with no logs.
base::Result<Reply> query(LogStore& s, const QueryParams& params) {
  // FormQuery writes the parameters sorted by name and a space as "+", so the order in which
  // callers list them does not reach the wire.
  auto reply = Send(s.project, {.method = "GET",
                                .uri = ResourcePath({"logstores", s.Name}) + FormQuery(params),
                                .extra = {{"Accept", "application/json"}},
                                .readLimit = kLogsReadLimit});
  // An error the service itself reported keeps its code, such as "ParameterInvalid"; a request
  // that could not be sent gets the code "ClientError".
  if (!reply) return base::Fail(NewClientError(reply.error()));
  return reply;
}

// The reply headers of a log query: count, query information, SQL flag and progress (empty
// when the service sent none).
base::Result<GetLogsResponse> logsHeaders(const Reply& reply) {
  GetLogsResponse r;
  // The count is required: a missing header is parsed as empty text and fails. It must also fit 32
  // bits, so "2147483648" is an error here although GetHistograms accepts it.
  auto count =
      ParseDecimal(reply.Header("x-log-count").value_or(""), std::numeric_limits<int32_t>::min(),
                   std::numeric_limits<int32_t>::max());
  if (!count) return base::Fail(count.error());
  r.Count = *count;
  r.Contents = reply.Header("x-log-query-info").value_or("");
  // Only the exact text "true" counts. "True" or a missing header gives false.
  r.HasSQL = reply.Header("x-log-has-sql") == "true";
  r.Progress = reply.Header("x-log-progress").value_or("");
  return r;
}

// The elements of a JSON array as the texts they were written as, blanks around them dropped.
// `text` must already be known to be a well-formed array.
std::vector<std::string> rawElements(std::string_view text) {
  std::vector<std::string> out;
  // Scanning starts behind the outer bracket, which is therefore never counted in `depth`. `start`
  // marks where the current element begins.
  size_t pos = text.find('[') + 1;
  size_t start = pos;
  int depth = 0;
  bool inString = false;
  // Takes the text from `start` up to `end`. For `[ 1 , {"a":[2,3]} ]` the calls see " 1 " and `
  // {"a":[2,3]} ` and store them without the outer blanks.
  auto add = [&](size_t end) {
    std::string_view e = text.substr(start, end - start);
    size_t first = e.find_first_not_of(" \t\r\n");
    // In a well-formed array only an empty one can give a blank element, because no comma may lack
    // a value beside it.
    if (first == std::string_view::npos) return;  // "[]": no element
    size_t last = e.find_last_not_of(" \t\r\n");
    out.emplace_back(e.substr(first, last - first + 1));
  };
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (inString) {
      if (c == '\\') {
        ++pos;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // One counter serves both kinds of bracket, since in well-formed JSON they close in the
      // order they were opened.
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ']' || (c == ',' && depth == 0)) {
      // Reached only at depth 0: inner closing brackets were taken by the branch above, and inner
      // commas match no branch.
      add(pos);
      // Stops at the outer bracket, so blanks after the array are not looked at.
      if (c == ']') break;
      start = pos + 1;
    }
  }
  return out;
}

// Reads the list of keys out of the query information in `Contents`, for both response types.
// Empty contents are not valid JSON, so a reply that came without that header gives an error here,
// not an empty list.
template <typename R>
base::Result<std::vector<std::string>> keysOf(const R& r) {
  auto info = base::json::Parse(r.Contents);
  if (!info) return base::Fail(info.error());
  if (!info->IsObject()) return base::Fail(MismatchJSON(*info, "Content", "map"));
  // Members that are not used are checked too: `{"keys":["a"],"limited":5}` fails because of
  // "limited", though its keys are fine.
  for (const auto& [name, member] : info->object()) {
    if (!member.IsArray() && !member.IsNull()) {
      return base::Fail(MismatchJSON(member, "Content." + name, "list"));
    }
  }
  std::vector<std::string> keys;
  const base::json::Value* list = info->Find("keys");
  // No keys, or null for them, is an empty list and no error.
  if (!list || list->IsNull()) return keys;
  if (auto err = ReadJSON(*list, keys, "Content.keys")) return base::Fail(err);
  return keys;
}

// The query of the plain forms: power SQL off.
GetLogRequest logRequest(const std::string& topic, int64_t from, int64_t to,
                         const std::string& queryExp, int64_t maxLineNum, int64_t offset,
                         bool reverse) {
  return {.From = from,
          .To = to,
          .Topic = topic,
          .Lines = maxLineNum,
          .Offset = offset,
          .Reverse = reverse,
          .Query = queryExp};
}

// Ignores case but compares the whole text, so "COMPLETE" passes while "Incomplete" and an empty
// progress do not.
bool complete(std::string_view progress) { return base::text::EqualFold(progress, "complete"); }

}  // namespace

// Names every parameter even when it is empty or zero, so a default request still sends "topic="
// and "line=0".
QueryParams ToURLParams(const GetLogRequest& req) {
  return {{"type", "log"},
          {"from", std::to_string(req.From)},
          {"to", std::to_string(req.To)},
          {"topic", req.Topic},
          {"line", std::to_string(req.Lines)},
          {"offset", std::to_string(req.Offset)},
          {"reverse", flag(req.Reverse)},
          {"powerSql", flag(req.PowerSQL)},
          {"query", req.Query}};
}

// A reply whose progress was not sent counts as incomplete.
bool IsComplete(const GetLogsResponse& r) { return complete(r.Progress); }
bool IsComplete(const GetLogLinesResponse& r) { return complete(r.Progress); }
bool IsComplete(const GetHistogramsResponse& r) { return complete(r.Progress); }
bool IsComplete(const GetContextLogsResponse& r) { return complete(r.Progress); }

base::Result<std::vector<std::string>> GetKeys(const GetLogsResponse& r) { return keysOf(r); }
base::Result<std::vector<std::string>> GetKeys(const GetLogLinesResponse& r) { return keysOf(r); }

// Reads the headers before the body, so a bad count is reported even when the body is bad too.
base::Result<GetLogsResponse> LogStore::GetLogsV2(const GetLogRequest& req) {
  auto reply = query(*this, ToURLParams(req));
  if (!reply) return base::Fail(reply.error());
  auto r = logsHeaders(*reply);
  if (!r) return r;
  // An empty body passes as no logs, unlike in GetLogLinesV2. Otherwise each log must be an object
  // of texts or null; a number as a value refuses the whole reply.
  if (!reply->body.empty() && UnmarshalJSON(reply->body, r->Logs, "GetLogsResponse.logs")) {
    return base::Fail(NewBadResponseError(*reply));
  }
  return r;
}

// Returns each log as the text it was written as, so values that are not texts, which GetLogsV2
// refuses, come through. `Logs` of the response stays empty.
base::Result<GetLogLinesResponse> LogStore::GetLogLinesV2(const GetLogRequest& req) {
  auto reply = query(*this, ToURLParams(req));
  if (!reply) return base::Fail(reply.error());
  auto head = logsHeaders(*reply);
  if (!head) return base::Fail(head.error());
  // The parsed value serves only as a check: rawElements relies on a well-formed array and does
  // its own scan of the text. An empty body fails here.
  auto body = base::json::Parse(reply->body);
  if (!body || !body->IsArray()) return base::Fail(NewBadResponseError(*reply));
  GetLogLinesResponse r;
  r.Progress = head->Progress;
  r.Count = head->Count;
  r.Contents = head->Contents;
  r.HasSQL = head->HasSQL;
  r.Lines = rawElements(reply->body);
  return r;
}

base::Result<GetLogsResponse> LogStore::GetLogs(const std::string& topic, int64_t from, int64_t to,
                                                const std::string& queryExp, int64_t maxLineNum,
                                                int64_t offset, bool reverse) {
  return GetLogsV2(logRequest(topic, from, to, queryExp, maxLineNum, offset, reverse));
}

base::Result<GetLogLinesResponse> LogStore::GetLogLines(const std::string& topic, int64_t from,
                                                        int64_t to, const std::string& queryExp,
                                                        int64_t maxLineNum, int64_t offset,
                                                        bool reverse) {
  return GetLogLinesV2(logRequest(topic, from, to, queryExp, maxLineNum, offset, reverse));
}

// Reads the body before the count, the reverse of the log queries, so a bad body is the error
// reported when both are bad.
base::Result<GetHistogramsResponse> LogStore::GetHistograms(const std::string& topic, int64_t from,
                                                            int64_t to,
                                                            const std::string& queryExp) {
  auto reply = query(*this, {{"type", "histogram"},
                             {"from", std::to_string(from)},
                             {"to", std::to_string(to)},
                             {"topic", topic},
                             {"query", queryExp}});
  if (!reply) return base::Fail(reply.error());
  GetHistogramsResponse r;
  if (UnmarshalJSON(reply->body, r.Histograms, "SingleHistogram")) {
    return base::Fail(NewBadResponseError(*reply));
  }
  // Uses the parser's default range, not the 32-bit one, as the total over a long time may be
  // larger: 2147483648 is accepted.
  auto count = ParseDecimal(reply->Header("x-log-count").value_or(""));
  if (!count) return base::Fail(count.error());
  r.Count = *count;
  r.Progress = reply->Header("x-log-progress").value_or("");
  return r;
}

// Everything, progress included, comes from the body; the headers are not read, so a reply without
// a count is fine here. Negative line counts are sent as they are.
base::Result<GetContextLogsResponse> LogStore::GetContextLogs(int32_t backLines,
                                                              int32_t forwardLines,
                                                              const std::string& packID,
                                                              const std::string& packMeta) {
  auto reply = query(*this, {{"type", "context_log"},
                             {"back_lines", std::to_string(backLines)},
                             {"forward_lines", std::to_string(forwardLines)},
                             {"pack_id", packID},
                             {"pack_meta", packMeta}});
  if (!reply) return base::Fail(reply.error());
  GetContextLogsResponse r;
  if (Decode(reply->body, r)) return base::Fail(NewBadResponseError(*reply));
  return r;
}

// The store made here lives only for this call, and the result is returned by value. The other
// calls on the client below work the same way.
base::Result<GetHistogramsResponse> Client::GetHistograms(const std::string& project,
                                                          const std::string& logstore,
                                                          const std::string& topic, int64_t from,
                                                          int64_t to, const std::string& queryExp) {
  return convertLogstore(*this, project, logstore).GetHistograms(topic, from, to, queryExp);
}

base::Result<GetLogsResponse> Client::GetLogs(const std::string& project,
                                              const std::string& logstore, const std::string& topic,
                                              int64_t from, int64_t to, const std::string& queryExp,
                                              int64_t maxLineNum, int64_t offset, bool reverse) {
  return convertLogstore(*this, project, logstore)
      .GetLogs(topic, from, to, queryExp, maxLineNum, offset, reverse);
}

base::Result<GetLogLinesResponse> Client::GetLogLines(
    const std::string& project, const std::string& logstore, const std::string& topic, int64_t from,
    int64_t to, const std::string& queryExp, int64_t maxLineNum, int64_t offset, bool reverse) {
  return convertLogstore(*this, project, logstore)
      .GetLogLines(topic, from, to, queryExp, maxLineNum, offset, reverse);
}

base::Result<GetLogsResponse> Client::GetLogsV2(const std::string& project,
                                                const std::string& logstore,
                                                const GetLogRequest& req) {
  return convertLogstore(*this, project, logstore).GetLogsV2(req);
}

base::Result<GetLogLinesResponse> Client::GetLogLinesV2(const std::string& project,
                                                        const std::string& logstore,
                                                        const GetLogRequest& req) {
  return convertLogstore(*this, project, logstore).GetLogLinesV2(req);
}

}  // namespace logservicesdk
