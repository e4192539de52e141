// The shared flows of the machine-group, configuration, ETL metadata, project-logging and
// sub-store operations. On a project handle: a request failure comes back through
// NewClientError, a body is written as compact JSON with the JSON body headers and deflate,
// and a reply that cannot be decoded is not reported (the result holds what was decoded). On
// the client's own path, reads report every failure as it came (ClientRead).
#pragma once

#include <string>
#include <string_view>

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
  // The service's reply is taken for what it holds: a body that does not decode is not the
  // caller's failure.
  (void)Decode(reply->body, out);
  return out;
}

// A request whose reply is not read.
inline base::Error Exchange(LogProject& p, Call call) {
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
  auto reply = Send(p, Call{.method = "GET", .uri = std::move(uri)});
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
  if (reply->readError) return base::Fail(reply->readError);
  T out{};
  if (auto err = Decode(reply->body, out)) return base::Fail(err);
  return out;
}

}  // namespace logservicesdk::calls
