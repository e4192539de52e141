// The calls shared by the families whose operations write one record or text on the client's
// single attempt and read one record back (saved searches and alerts, dashboards and charts):
// a failure of the request is returned as it came; a body that could not be encoded is a client
// error and nothing is sent; a reply that does not decode gives what it filled together with
// the decoder's failure as a client error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "logservice-sdk/client.h"
#include "logservice-sdk/errors.h"
#include "logservice-sdk/manage.h"

namespace logservicesdk {

// A call of `method` on `uri` with the header set `headers` (the body is set when it is sent).
inline Call makeCall(std::string method, std::string uri, HeaderSet headers) {
  Call call;
  call.method = std::move(method);
  call.uri = std::move(uri);
  call.headers = headers;
  return call;
}

// A call without a body, with the empty-body headers.
inline Call bodilessCall(std::string method, std::string uri) {
  return makeCall(std::move(method), std::move(uri), HeaderSet::EmptyBody);
}

// A call with the JSON body headers.
inline Call jsonBodyCall(std::string method, std::string uri) {
  return makeCall(std::move(method), std::move(uri), HeaderSet::JSONBody);
}

// A list read whose name filter and paging travel as headers, not in the query.
inline Call headerListCall(std::string uri, const std::string& nameHeader, const std::string& name,
                           int64_t offset, int64_t size) {
  Call call = bodilessCall("GET", std::move(uri));
  call.extra = {
      {nameHeader, name}, {"offset", std::to_string(offset)}, {"size", std::to_string(size)}};
  return call;
}

// Sends `call`; the reply's body is of no interest.
inline base::Error sendCall(Client& client, std::string_view project, const Call& call) {
  auto reply = Send(client, project, call);
  return reply ? base::Error() : reply.error();
}

// Sends `call` with `body` (an encoder's result) as its body.
inline base::Error sendEncoded(Client& client, std::string_view project, Call call,
                               base::Result<std::string> body) {
  if (!body) return NewClientError(body.error());
  call.body = std::move(*body);
  return sendCall(client, project, call);
}

// Sends `call` and decodes the reply into a fresh T.
template <typename T>
Decoded<T> readRecord(Client& client, std::string_view project, const Call& call) {
  Decoded<T> out;
  auto reply = Send(client, project, call);
  if (!reply) {
    out.err = reply.error();
    return out;
  }
  if (auto err = Decode(reply->body, out.value)) out.err = NewClientError(err);
  return out;
}

}  // namespace logservicesdk
