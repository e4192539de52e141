// The one request helper of the log-service management operations: every operation names its
// call (method, path and query, header set, further headers, body) and sends it on one of the
// two request paths: the client's single signed attempt (Send on a Client) or the handle's
// retried attempts (Send on a LogProject). Either gives back the status-200 reply read whole,
// with the response released, or the failure exactly as the path made it; a body that does not
// arrive whole is such a failure too, unless the call says otherwise (ReplyUse). Each operation
// then applies its own rules (wrapping with NewClientError or not, reporting a decoding failure
// or not, existence codes).
//
// Paths and queries are always escaped here: each path segment percent-encoded (a store named
// "app/index" stays one segment), every query value form-encoded, and the signature signs the
// escaped text that is sent.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/http/http.h"
#include "logservice-sdk/client.h"
#include "logservice-sdk/signature.h"

namespace logservicesdk {

// The header sets of a management request.
enum class HeaderSet {
  JSONBody,   // "Content-Type" application/json, "x-log-bodyrawsize" the body's length
  EmptyBody,  // "x-log-bodyrawsize" 0, "Content-Type" application/json
  Bare,       // "x-log-bodyrawsize" 0
};

// A fresh header map of `set` for a body of `bodySize` bytes; `deflate` adds
// "Accept-Encoding" deflate.
HeaderMap Headers(HeaderSet set, size_t bodySize, bool deflate = false);

// "/" and each segment percent-encoded, joined by "/": ResourcePath({"logstores", name}).
// No segments: "/".
std::string ResourcePath(std::initializer_list<std::string_view> segments);
// One path segment percent-encoded (every byte but letters, digits and "-._~").
std::string EscapeSegment(std::string_view segment);

using QueryParams = std::vector<std::pair<std::string, std::string>>;
// "?" and the pairs sorted by name, name and value form-encoded (a blank as "+"), joined by
// "&"; empty for no pairs.
std::string FormQuery(QueryParams params);
// As FormQuery but in the order given, for the queries whose order is fixed.
std::string OrderedQuery(const QueryParams& params);

// What an operation makes of the body of its status-200 reply.
enum class ReplyUse {
  // Read whole: a body cut short, over the limit or not decodable as its encoding fails the
  // call with that read error, as a failed request would, so that it never passes for an
  // answer with nothing in it.
  Whole,
  // The operation itself looks at Reply::readError, beside the bytes that arrived (the
  // text-form reads, and the families whose read failures take a form of their own).
  AsRead,
  // Nothing of it is used (writes, existence checks): it is drained so that the connection
  // can serve again, and a failure while draining changes nothing, the status having said it
  // all.
  Unused,
};

// One management request.
struct Call {
  std::string method;  // "GET", "POST", "PUT" or "DELETE"
  std::string uri;     // ResourcePath(...) + FormQuery(...)
  HeaderSet headers = HeaderSet::Bare;
  bool deflate = false;
  // Further or replacing headers (for instance "Accept"); a value holding CR or LF is refused
  // before anything is sent.
  HeaderMap extra{};
  std::optional<std::string> body{};  // none: no body at all (an empty text is a body)
  // The most reply body bytes read; a longer body is a read failure.
  size_t readLimit = base::http::kDefaultReadAllLimit;
  ReplyUse reply = ReplyUse::Whole;
};

// The most bytes a reply of logs (a batch pull, a query of logs, lines, histograms or context)
// may hold, beyond the default limit of the management replies.
inline constexpr size_t kLogsReadLimit = 64 * 1024 * 1024;

// A status-200 reply, read whole; the response is released.
struct Reply {
  base::http::Headers headers;
  std::string body;
  // A failure while reading the body, seen only by ReplyUse::AsRead calls; `body` holds what
  // arrived.
  base::Error readError;

  // The first header of that name (any letter case), if any.
  std::optional<std::string> Header(std::string_view name) const;
};

// The reply's headers as lists of values under their canonical names ("X-Log-Cursor").
std::map<std::string, std::vector<std::string>> headerLists(const base::http::Headers& h);
// The BadResponseError of a status-200 reply that could not be decoded: its body as text, its
// headers and the status 200.
base::Error NewBadResponseError(const Reply& reply);

// One signed attempt from the client to `project`'s host (the service host for an empty
// project): Client::request.
base::Result<Reply> Send(Client& client, std::string_view project, const Call& call);
// The handle's path: attempts repeated with back-off within its retry time (LogProject::request).
base::Result<Reply> Send(LogProject& project, const Call& call);

// A refusal of caller text that would break the header block: a name that is not an HTTP
// token, a value with CR, LF or NUL; none when clean.
base::Error CheckHeader(std::string_view name, std::string_view value);

// The generated records' JSON forms, for the operations: Encode writes compact JSON in field
// order; Decode reads leniently (api/README.md).
template <typename T>
base::Result<std::string> Encode(const T& v) {
  return Marshal(v);
}
template <typename T>
base::Error Decode(std::string_view body, T& out) {
  return Unmarshal(body, out);
}

}  // namespace logservicesdk
