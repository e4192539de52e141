/*
 * Runs one REST operation for a generated client, from checked records to a filled result wrapper
 * or an error. CallOperation validates both records, turns the runtime options into one map and
 * loops over attempts while the retry settings allow it. Each attempt takes a new snapshot of the
 * client, builds the request from the operation's tables, authorizes it and sends it. The reply's
 * status then decides the path: a status in the success list fills the wrapper in the form listed
 * with it, and any other status becomes an SDK error. Nothing is kept here between calls; attempts
 * of one call share only the option map and the result slot.
 */
#include "vik-core/operation.h"

#include <fmt/format.h>

#include "base/json/writer.h"
#include "vik-sign-utils/service/signature.h"
#include "vik-utils/service/service.h"
#include "vik/convert.h"
#include "vik/request.h"
#include "vik/retry.h"
#include "vik/sdk_error.h"
#include "vik/to_map.h"
#include "vik/types.h"
#include "vik/validate.h"

namespace vikcore {

namespace {

using base::json::Object;
using base::json::Value;
using vik::AllowRetry;
using vik::ConvertRecord;
using vik::DoRequest;
using vik::FieldInfo;
using vik::GetBackoffTime;
using vik::Kind;
using vik::Merge;
using vik::NewRequest;
using vik::NewSDKError;
using vik::Reader;
using vik::RecordInfo;
using vik::Request;
using vik::Response;
using vik::Retryable;
using vik::Shape;
using vik::Sleep;
using vik::StringMap;
using vik::StringReader;
using vik::StructToMap;
using vik::ToMap;
using vik::ToReader;
using vik::ValidateRecord;

// Looks the key up by wire name in table order; null tells the caller that the record has no such
// field.
const FieldInfo* fieldByKey(const RecordInfo& info, std::string_view key) {
  for (const FieldInfo& f : info.fields) {
    if (key == f.WireKey()) return &f;
  }
  return nullptr;
}

// The request record's header map, or null when it has none or the field is absent.
const StringMap* headerMapOf(const RecordInfo& info, const void* record, const char* key) {
  const FieldInfo* f = fieldByKey(info, key);
  // This test is what makes the cast below valid: the slot is read as a shared pointer to a
  // StringMap, so a field of another type under the same key has to be turned away first.
  if (!f || f->kind != Kind::String || f->shape != Shape::Map) return nullptr;
  const auto* slot =
      static_cast<const std::shared_ptr<StringMap>*>(f->access(const_cast<void*>(record)));
  return slot->get();
}

// A header whose value is absent is left out, not written as null.
Object headersObject(const StringMap& headers) {
  Object out;
  for (const auto& [name, value] : headers) {
    if (value) out.emplace(name, Value(*value));
  }
  return out;
}

// The body of a reply, or an empty stream for a reply without one.
Reader& bodyOf(Response& response, StringReader& empty) {
  // The caller owns the empty reader because the returned reference may point to it and must stay
  // valid while the body is read.
  return response.Body ? *response.Body : empty;
}

bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

// Adds the authorization of one attempt: bearer when there is an access token, else access-key
// signing when the key is complete, else nothing.
void authorize(Request& request, const CallTarget& target) {
  // The token takes precedence even when an access key is also complete. Assigning through the
  // index replaces an authorization header that the request record brought along.
  if (nonEmpty(target.AccessToken)) {
    request.Headers["authorization"] = "Bearer " + *target.AccessToken;
    return;
  }
  // Without a complete key the headers stay as they were merged, including an authorization entry
  // given by the caller.
  if (target.AccessKeyId.empty() || target.AccessKeySecret.empty()) return;
  if (!target.SecurityToken.empty()) request.Headers["x-ovm-security-token"] = target.SecurityToken;
  request.Headers["date"] = vikutils::service::GetDateUTCString();
  request.Headers["accept"] = "application/json";
  request.Headers["x-ovm-signature-method"] = "HMAC-SHA1";
  request.Headers["x-ovm-signature-version"] = "1.0";
  // The string to sign is computed from the request as it stands here, so the headers set above
  // must already be in place.
  const std::string toSign = viksignutils::service::GetStringToSign(request);
  request.Headers["authorization"] =
      "ovm " + target.AccessKeyId + ":" +
      viksignutils::service::GetSignature(toSign, target.AccessKeySecret);
}

// Fills a fresh wrapper in the slot from a success reply of the given form.
base::Error fillSuccess(const OperationInfo& op, ReplyForm form, Response& response,
                        void* resultSlot) {
  const RecordInfo& wrapper = op.wrapper();
  StringReader empty("");
  Reader& body = bodyOf(response, empty);
  Object map;
  map.emplace("headers", Value(headersObject(response.Headers)));
  // Raw bytes travel beside the map and are put into the record after the conversion.
  std::shared_ptr<std::string> bytes;
  switch (form) {
    case ReplyForm::Json:
    case ReplyForm::JsonArray: {
      auto value = vikutils::service::ReadAsJSON(body);
      if (!value) return value.error();
      if (form == ReplyForm::Json) {
        auto object = vikutils::service::AssertAsMap(*value);
        if (!object) return object.error();
        map.emplace("body", Value(std::move(*object)));
      } else {
        if (!value->IsArray()) {
          return base::Errorf("{}: the reply body is not a JSON array", op.name);
        }
        map.emplace("body", std::move(*value));
      }
      break;
    }
    case ReplyForm::Drain: {
      // The text is dropped, but a failure while reading it still fails the attempt.
      auto text = vikutils::service::ReadAsString(body);
      if (!text) return text.error();
      break;
    }
    case ReplyForm::Unread:
      // Nothing of the body is wanted, so a failure to close it changes no result.
      (void)body.Close();
      break;
    case ReplyForm::Bytes: {
      auto data = vikutils::service::ReadAsBytes(body);
      if (!data) return data.error();
      bytes = std::make_shared<std::string>(std::move(*data));
      break;
    }
  }
  // The wrapper is made only after the body has been read and checked, so a failure above leaves
  // the slot as an earlier attempt left it.
  void* record = op.makeResult(resultSlot);
  base::Error err = ConvertRecord(Value(std::move(map)), wrapper, record);
  if (!err && bytes) {
    const FieldInfo* f = fieldByKey(wrapper, "body");
    // The kind must be confirmed before the slot is written as a shared pointer to a string.
    if (!f || f->kind != Kind::Bytes) {
      return base::Errorf("{}: the result has no bytes body", op.name);
    }
    *static_cast<std::shared_ptr<std::string>*>(f->access(record)) = std::move(bytes);
  }
  return err;
}

// The SDK error of a reply whose status is no success of the operation.
base::Error failure(Response& response) {
  Object data;
  auto requestId = response.Headers.find("x-brel-request-id");
  // A missing request id becomes an empty text, and a missing status below becomes 0, so these
  // keys are present in the error data.
  data.emplace("requestId",
               Value(requestId != response.Headers.end() && requestId->second ? *requestId->second
                                                                              : std::string()));
  data.emplace("statusCode", Value(response.StatusCode.value_or(0)));
  data.emplace("statusMessage", Value(response.StatusMessage.value_or("")));

  Object head;
  head.emplace("data", Value(std::move(data)));
  auto message = response.Headers.find("x-brel-error-message");
  if (message != response.Headers.end() && nonEmpty(message->second)) {
    head.emplace("message", Value(*message->second));
    // The header already gives the error; the unread body's close cannot change it.
    if (response.Body) (void)response.Body->Close();
    return NewSDKError(Value(std::move(head)));
  }
  StringReader empty("");
  auto value = vikutils::service::ReadAsJSON(bodyOf(response, empty));
  // With no message header the body has to supply the error. If it is not a JSON object, the
  // reading error is returned in place of an SDK error.
  if (!value) return value.error();
  auto body = vikutils::service::AssertAsMap(*value);
  if (!body) return body.error();
  auto merged = ToMap(head, *body);
  return NewSDKError(merged ? Value(std::move(*merged)) : Value(Object{}));
}

// Everything is built anew for each try, so a retry picks up a refreshed token, a new date header
// and changed client fields.
base::Error attempt(const ClientFrame& frame, OperationClient& client, const OperationInfo& op,
                    const void* request, const Value& runtime, void* resultSlot) {
  auto target = client.AttemptTarget();
  if (!target) return target.error();

  const RecordInfo& info = op.request();
  Request req = NewRequest();
  Object body = StructToMap(info, request);
  req.Protocol = target->Protocol ? *target->Protocol : std::string("https");
  req.Method = "POST";
  req.Pathname = GetPathname(target->Nickname, op.path);

  std::string host;
  // Presence decides here, not content: the host word and domain are consulted only when the
  // endpoint is absent.
  if (target->Endpoint) {
    host = *target->Endpoint;
  } else {
    host = frame.defaultHost(op.host, target->DomainId.value_or(""));
    if (host.empty()) return base::Errorf("{}: unknown host word {:?}", op.name, op.host);
  }
  StringMap defaults{
      {"user-agent", vikutils::service::GetUserAgent(target->UserAgent)},
      {"host", std::move(host)},
      {"content-type", std::string("application/json; charset=utf-8")},
  };
  // The pointer refers to the caller's record, not to the body map, so clearing the body's entry
  // below does not affect it.
  const StringMap* extra = headerMapOf(info, request, frame.headerKey);
  req.Headers = extra ? Merge(defaults, *extra) : Merge(defaults);
  // StructToMap may already have stored the header map under this key, so the entry must be
  // overwritten; a plain emplace would leave the headers in the body.
  body.insert_or_assign(frame.headerKey, Value(nullptr));
  // Comes after the merge because it assigns headers and signs the method, path and headers set so
  // far.
  authorize(req, *target);

  // A body that cannot be written (a value map holding a non-finite number) fails the attempt:
  // sending an empty body instead would run the operation on parameters nobody gave.
  auto text = vikutils::service::ToJSONString(body);
  if (!text) return base::Errorf("{}: the request cannot be written as JSON", op.name);
  req.Body = ToReader(std::move(*text));
  auto response = DoRequest(req, runtime);
  if (!response) return response.error();

  // A reply without a status counts as 0, and the first matching row of the success list chooses
  // the form.
  const int64_t status = response->StatusCode.value_or(0);
  for (const SuccessCode& code : op.success) {
    if (code.status == status) return fillSuccess(op, code.form, *response, resultSlot);
  }
  return failure(*response);
}

}  // namespace

// With nickname "eu", the path "/v2/file/create" becomes "/eu/v2/file/create".
std::string GetPathname(const std::optional<std::string>& nickname, std::string_view path) {
  if (!nickname || nickname->empty()) return std::string(path);
  return "/" + *nickname + std::string(path);
}

base::json::Value RuntimeOptionMap(const RecordInfo& info, const void* runtime,
                                   std::span<const RuntimeExtra> extras) {
  const Object options = runtime ? StructToMap(info, runtime) : Object{};
  // An option that is null is treated like one that is absent, so both get the fallback.
  auto get = [&](std::string_view key, Value fallback) {
    const auto it = options.find(key);
    return it != options.end() && !it->second.IsNull() ? it->second : fallback;
  };
  Object map;
  // The fixed entries go in first, and emplace does not replace an existing key, so they win over
  // an option of the same name.
  for (const RuntimeExtra& extra : extras) map.emplace(extra.key, Value(extra.value));
  map.emplace("readTimeout", get("readTimeout", Value(int64_t{0})));
  map.emplace("connectTimeout", get("connectTimeout", Value(int64_t{0})));
  map.emplace("localAddr", get("localAddr", Value("")));
  map.emplace("httpProxy", get("httpProxy", Value("")));
  map.emplace("httpsProxy", get("httpsProxy", Value("")));
  map.emplace("noProxy", get("noProxy", Value("")));
  map.emplace("maxIdleConns", get("maxIdleConns", Value(int64_t{0})));
  map.emplace("socks5Proxy", get("socks5Proxy", Value("")));
  map.emplace("socks5NetWork", get("socks5NetWork", Value("")));
  Object retry;
  // The flat options are regrouped and partly renamed: autoretry true with maxAttempts 5 becomes
  // retry {retryable: true, maxAttempts: 5}.
  retry.emplace("retryable", get("autoretry", Value(false)));
  retry.emplace("maxAttempts", get("maxAttempts", Value(int64_t{3})));
  map.emplace("retry", Value(std::move(retry)));
  Object backoff;
  backoff.emplace("policy", get("backoffPolicy", Value("no")));
  backoff.emplace("period", get("backoffPeriod", Value(int64_t{1})));
  map.emplace("backoff", Value(std::move(backoff)));
  map.emplace("ignoreSSL", get("ignoreSSL", Value(false)));
  return Value(std::move(map));
}

base::Error CallOperation(const ClientFrame& frame, OperationClient& client,
                          const OperationInfo& op, const void* request, const void* runtime,
                          void* resultSlot) {
  if (!request) return base::Errorf("{}: the request record is absent", op.name);
  if (!runtime) return base::Errorf("{}: the runtime options are absent", op.name);
  const RecordInfo& runtimeInfo = frame.runtimeOptions();
  if (base::Error err = ValidateRecord(op.request(), request)) return err;
  if (base::Error err = ValidateRecord(runtimeInfo, runtime)) return err;

  const Value options = RuntimeOptionMap(runtimeInfo, runtime, frame.runtimeExtras);
  // Both lookups can be dereferenced because RuntimeOptionMap puts these keys in every map. The
  // references point into options, which must outlive the loop.
  const Value& retry = *options.Find("retry");
  const Value& backoff = *options.Find("backoff");
  base::Error last;
  // n is the number of attempts already made, so the first pass has n = 0 and skips the backoff.
  for (int64_t n = 0;; ++n) {
    if (!AllowRetry(retry, n)) break;
    if (n > 0) {
      const int64_t wait = GetBackoffTime(backoff, n);
      if (wait > 0) Sleep(wait);
    }
    // Each attempt replaces the previous error, so the caller sees only the latest outcome, also
    // when AllowRetry ends the loop.
    last = attempt(frame, client, op, request, options, resultSlot);
    if (!Retryable(last)) break;
  }
  return last;
}

}  // namespace vikcore
