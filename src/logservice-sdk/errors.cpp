/*
 * Builds the library's two error records, renders them as indented JSON and classifies failures by
 * looking for an Error inside a base::Error. NewClientError brings other failures into the Error
 * form, so callers can decide by HTTPCode alone.
 */
#include "logservice-sdk/errors.h"

#include "base/json/writer.h"

namespace logservicesdk {

std::string Error::Text() const {
  base::json::WriteOptions o;
  o.indent = "    ";
  base::json::Writer w(o);
  w.BeginObject();
  w.Key("httpCode");
  w.Int(HTTPCode);
  w.Key("errorCode");
  w.String(Code);
  w.Key("errorMessage");
  w.String(Message);
  w.Key("requestID");
  w.String(RequestID);
  w.EndObject();
  // Text cannot return an error, so a failed write gives an empty string rather than half a JSON
  // object.
  return w.error() ? std::string() : w.Take();
}

std::string BadResponseError::Text() const {
  base::json::WriteOptions o;
  o.indent = "    ";
  base::json::Writer w(o);
  w.BeginObject();
  w.Key("RespBody");
  w.String(RespBody);
  w.Key("RespHeader");
  w.BeginObject();
  for (const auto& [name, values] : RespHeader) {
    w.Key(name);
    w.BeginArray();
    for (const auto& v : values) w.String(v);
    w.EndArray();
  }
  w.EndObject();
  w.Key("HTTPCode");
  w.Int(HTTPCode);
  w.EndObject();
  return w.error() ? std::string() : w.Take();
}

base::Error NewClientError(const base::Error& err) {
  if (!err) return {};
  // Keeps a service's HTTPCode, say 404, from being replaced by -1, and makes a second call
  // harmless.
  if (dynamic_cast<const Error*>(err.impl())) return err;
  return base::MakeError<Error>(kClientErrorHTTPCode, kClientErrorCode, err.Text(), "");
}

base::Error NewBadResponseError(std::string body,
                                std::map<std::string, std::vector<std::string>> header,
                                int httpCode) {
  auto e = std::make_shared<BadResponseError>();
  e->RespBody = std::move(body);
  e->RespHeader = std::move(header);
  e->HTTPCode = httpCode;
  return base::Error(std::move(e));
}

const Error* AsServiceError(const base::Error& err) { return base::As<Error>(err); }

bool IsTokenError(const base::Error& err) {
  // The cast gives null for a null record or another type, so both count as no token error.
  const auto* e = dynamic_cast<const Error*>(err.impl());
  return e && e->HTTPCode == 401;
}

}  // namespace logservicesdk
