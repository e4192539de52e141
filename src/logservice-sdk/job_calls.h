// The request shapes that the job families (ETL jobs, ingestion and export jobs, scheduled SQL)
// share on the client's single-attempt path: a record sent as the JSON body, a command without
// a body, and a read whose reply is decoded into a fresh record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "base/json/value.h"
#include "logservice-sdk/client.h"
#include "logservice-sdk/errors.h"
#include "logservice-sdk/manage.h"

namespace logservicesdk::jobcalls {

// A call without further headers or body.
inline Call makeCall(std::string method, std::string uri, HeaderSet headers, bool deflate = false) {
  Call c;
  c.method = std::move(method);
  c.uri = std::move(uri);
  c.headers = headers;
  c.deflate = deflate;
  return c;
}

// Sends `record` as compact JSON with the JSON body headers; the reply is released unread. A
// record that cannot be written is a client error, and nothing is sent.
template <typename T>
base::Error sendRecord(Client& client, std::string_view project, std::string method,
                       std::string uri, const T& record) {
  auto body = Encode(record);
  if (!body) return NewClientError(body.error());
  Call call = makeCall(std::move(method), std::move(uri), HeaderSet::JSONBody);
  call.body = std::move(*body);
  auto reply = Send(client, project, call);
  if (!reply) return reply.error();
  return {};
}

// Sends a request without a body, with the empty-body headers; the reply is released unread.
base::Error sendCommand(Client& client, std::string_view project, std::string method,
                        std::string uri);

// GETs `uri` with the empty-body headers and decodes the reply into a fresh record. A failure of
// the request gives an empty record; a failure while reading the body is not reported (what
// arrived is decoded); a decoding failure is a client error beside the record as far as it was
// filled. `decode(body, record)` is the record's reader.
template <typename T, typename Decoder>
Decoded<T> getRecord(Client& client, std::string_view project, std::string uri, Decoder decode) {
  Call call = makeCall("GET", std::move(uri), HeaderSet::EmptyBody);
  auto reply = Send(client, project, call);
  if (!reply) return {T{}, reply.error()};
  Decoded<T> out;
  out.err = NewClientError(decode(reply->body, out.value));
  return out;
}
template <typename T>
Decoded<T> getRecord(Client& client, std::string_view project, std::string uri) {
  return getRecord<T>(client, project, std::move(uri),
                      [](std::string_view body, T& v) { return Decode(body, v); });
}

// A JSON number as a 64-bit integer: whole numbers exactly, fractions truncated toward zero;
// nothing for another kind of value or a number beyond the 64-bit range.
std::optional<int64_t> truncatedInt64(const base::json::Value& v);

}  // namespace logservicesdk::jobcalls
