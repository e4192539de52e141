// The request flows the management families share.
//
// On a project handle (machine groups, configurations, ETL metadata, project logging): a
// request failure, or a reply body that did not arrive whole, comes back through
// NewClientError, a body is written as compact JSON with the JSON body headers and deflate, and
// a reply that cannot be decoded is not reported (the result holds what was decoded).
//
// On the client's single attempt: ClientRead reports every failure as it came (sub stores); the
// record flows (alerts, dashboards, consumer groups, jobs, resources) return a request failure,
// or a reply body that did not arrive whole, as it came, refuse a body that cannot be encoded
// as a client error before anything is sent, and give a reply that does not decode as what it
// filled beside the decoder's failure as a client error.
//
// Writes and existence checks use nothing of the reply (ReplyUse::Unused).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "logservice-sdk/client.h"
#include "logservice-sdk/errors.h"
#include "logservice-sdk/manage.h"

namespace logservicesdk::calls {

// A GET with the bare headers whose reply decodes into a T.
template <typename T>
base::Result<T> Read(LogProject& p, std::string uri) {
  auto reply = Send(p, Call{.method = "GET", .uri = std::move(uri)});
  if (!reply) return base::Fail(NewClientError(reply.error()));
  T out{};
  // The service's reply, read whole, is taken for what it holds: a body that does not decode
  // is not the caller's failure.
  (void)Decode(reply->body, out);
  return out;
}

// A request whose reply is not read.
inline base::Error Exchange(LogProject& p, Call call) {
  call.reply = ReplyUse::Unused;
  auto reply = Send(p, call);
  if (!reply) return NewClientError(reply.error());
  return {};
}

// `body` as it is, with the JSON body headers and deflate.
inline base::Error SendText(LogProject& p, std::string method, std::string uri, std::string body) {
  return Exchange(p, Call{.method = std::move(method),
                          .uri = std::move(uri),
                          .headers = HeaderSet::JSONBody,
                          .deflate = true,
                          .body = std::move(body)});
}

// `record` as compact JSON; a record that cannot be written is refused before anything is
// sent.
template <typename T>
base::Error SendRecord(LogProject& p, std::string method, std::string uri, const T& record) {
  auto body = Encode(record);
  if (!body) return NewClientError(body.error());
  return SendText(p, std::move(method), std::move(uri), std::move(*body));
}

// A GET telling whether the resource exists: a service Error with `notExistCode` means it
// does not; any other failure is returned as it came.
inline base::Result<bool> Exists(LogProject& p, std::string uri, std::string_view notExistCode) {
  auto reply = Send(p, Call{.method = "GET", .uri = std::move(uri), .reply = ReplyUse::Unused});
  if (reply) return true;
  if (const Error* e = AsServiceError(reply.error()); e && e->Code == notExistCode) return false;
  return base::Fail(reply.error());
}

// A GET with the bare headers on the client's single-attempt path whose reply decodes into a
// T; every failure, of the request, of reading or of decoding the reply, as it came.
template <typename T>
base::Result<T> ClientRead(Client& c, const std::string& project, std::string uri) {
  auto reply = Send(c, project, Call{.method = "GET", .uri = std::move(uri)});
  if (!reply) return base::Fail(reply.error());
  T out{};
  if (auto err = Decode(reply->body, out)) return base::Fail(err);
  return out;
}

// A call of `method` on `uri` with the header set `headers` and no body.
inline Call makeCall(std::string method, std::string uri, HeaderSet headers, bool deflate = false) {
  Call call;
  call.method = std::move(method);
  call.uri = std::move(uri);
  call.headers = headers;
  call.deflate = deflate;
  return call;
}

// A call without a body, with the empty-body headers.
inline Call bodilessCall(std::string method, std::string uri) {
  return makeCall(std::move(method), std::move(uri), HeaderSet::EmptyBody);
}

// A call with the JSON body headers (the body is set when it is sent).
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

// Sends `call` on the client's single attempt; the reply's body is of no interest.
inline base::Error sendCall(Client& client, std::string_view project, Call call) {
  call.reply = ReplyUse::Unused;
  auto reply = Send(client, project, call);
  return reply ? base::Error() : reply.error();
}

// Sends `call` with `body` (an encoder's result) as its body.
inline base::Error sendEncoded(Client& client, std::string_view project, Call call,
                               base::Result<std::string> body) {
  if (!body) return NewClientError(body.error());
  call.body = std::move(*body);
  return sendCall(client, project, std::move(call));
}

// Sends `record` as compact JSON with the JSON body headers.
template <typename T>
base::Error sendRecord(Client& client, std::string_view project, std::string method,
                       std::string uri, const T& record) {
  return sendEncoded(client, project, jsonBodyCall(std::move(method), std::move(uri)),
                     Encode(record));
}

// Sends a request without a body, with the empty-body headers.
inline base::Error sendCommand(Client& client, std::string_view project, std::string method,
                               std::string uri) {
  return sendCall(client, project, bodilessCall(std::move(method), std::move(uri)));
}

// Sends `call` and decodes the reply into a fresh T with `decode(body, record)`. A failure of
// the request, or a body that did not arrive whole, gives an empty record.
template <typename T, typename Decoder>
Decoded<T> readRecord(Client& client, std::string_view project, const Call& call, Decoder decode) {
  Decoded<T> out;
  auto reply = Send(client, project, call);
  if (!reply) {
    out.err = reply.error();
    return out;
  }
  out.err = NewClientError(decode(reply->body, out.value));
  return out;
}
template <typename T>
Decoded<T> readRecord(Client& client, std::string_view project, const Call& call) {
  return readRecord<T>(client, project, call,
                       [](std::string_view body, T& v) { return Decode(body, v); });
}

// GETs `uri` with the empty-body headers into a fresh T (as readRecord).
template <typename T, typename... Decoder>
Decoded<T> getRecord(Client& client, std::string_view project, std::string uri, Decoder... decode) {
  return readRecord<T>(client, project, bodilessCall("GET", std::move(uri)), decode...);
}

}  // namespace logservicesdk::calls
