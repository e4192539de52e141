// The call core of the generated REST clients: the Ex-form retry loop and the attempt step that
// every operation of every client runs. A generated operation is a row (path, host word, success
// list, request and wrapper tables) and a thin method that hands its records here; a client
// adds only its frame (the wire key of its requests' header map, its host words) and what an
// attempt reads of it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "base/json/value.h"
#include "vik/model.h"

namespace vikcore {

// How a success reply fills the result wrapper.
enum class ReplyForm : uint8_t {
  Json,       // body read as JSON, must be an object; wrapper gets "body" and "headers"
  JsonArray,  // body read as JSON, must be an array (a list Body)
  Drain,      // headers only; the body is read to its end and dropped
  Unread,     // headers only; the body is released unread
  Bytes,      // the body's bytes as a bytes Body
};

struct SuccessCode {
  int64_t status;
  ReplyForm form;
};

// One operation of a client, as its description gives it.
struct OperationInfo {
  const char* name;                      // "CreateFile"
  const char* path;                      // "/v2/file/create"
  const char* host;                      // host word: "api", "auth", "localhost"
  std::span<const SuccessCode> success;  // tried in order
  const vik::RecordInfo& (*request)();
  const vik::RecordInfo& (*wrapper)();
  // Puts a fresh wrapper into a std::shared_ptr<W> slot and returns it.
  void* (*makeResult)(void* slot);
};

template <class W>
void* MakeResult(void* slot) {
  auto& p = *static_cast<std::shared_ptr<W>*>(slot);
  p = std::make_shared<W>();
  return p.get();
}

// A fixed text entry of a client's runtime maps.
struct RuntimeExtra {
  const char* key;
  const char* value;
};

// What the operations of one client share.
struct ClientFrame {
  // Wire key of the request records' header map ("httpheaders"): its entries travel as HTTP
  // headers and the body carries the key with null.
  const char* headerKey;
  // The host of a request when the client has no endpoint; empty for an unknown word.
  std::string (*defaultHost)(std::string_view word, const std::string& domainId);
  // The client's RuntimeOptions table; its wire keys are the runtime-option names.
  const vik::RecordInfo& (*runtimeOptions)();
  // Entries every runtime map of the client carries beside the options ("timeouted").
  std::span<const RuntimeExtra> runtimeExtras = {};
};

// What one attempt reads of the client, taken once at the attempt's start so that setters
// running on other threads never show it half-replaced.
struct CallTarget {
  std::optional<std::string> Protocol;
  std::optional<std::string> Endpoint;
  std::optional<std::string> DomainId;
  std::optional<std::string> Nickname;
  std::optional<std::string> UserAgent;  // the client's own part
  std::string AccessKeyId;
  std::string AccessKeySecret;
  std::string SecurityToken;
  std::optional<std::string> AccessToken;
};

class OperationClient {
 public:
  virtual ~OperationClient() = default;
  // The client's fields and credentials for one attempt: access-key id, secret, security
  // token, then the access token (which may be refreshed); the first failure is returned.
  virtual base::Result<CallTarget> AttemptTarget() = 0;

 protected:
  OperationClient() = default;
  OperationClient(const OperationClient&) = default;
  OperationClient& operator=(const OperationClient&) = default;
};

// The runtime-option map of one call, from a RuntimeOptions record: every key present, absent
// options at their defaults (0, empty texts, retry {false, 3}, backoff {"no", 1}, false), and
// the client's fixed entries.
base::json::Value RuntimeOptionMap(const vik::RecordInfo& info, const void* runtime,
                                   std::span<const RuntimeExtra> extras = {});

// "/" + nickname + path, or the path itself when the nickname is absent or empty.
std::string GetPathname(const std::optional<std::string>& nickname, std::string_view path);

// Runs an operation's Ex form: validation of the request and the options (nothing is sent on
// failure), then the retry loop over attempts. `resultSlot` is a std::shared_ptr<W> of the
// operation's wrapper type, shared by the call's attempts: it is set by a success reply and
// kept as it stands on later failures (a failed decoding leaves its partly filled wrapper
// there, and a later attempt that fails before a success reply returns it unchanged). A
// request that cannot be written as JSON fails its attempt before anything is sent. Null
// records give an error.
base::Error CallOperation(const ClientFrame& frame, OperationClient& client,
                          const OperationInfo& op, const void* request, const void* runtime,
                          void* resultSlot);

// The plain form's result: an empty wrapper with the error, or the Ex form's result.
template <class W>
std::pair<std::shared_ptr<W>, base::Error> PlainForm(std::pair<std::shared_ptr<W>, base::Error> r) {
  if (r.second) return {std::make_shared<W>(), std::move(r.second)};
  return r;
}

}  // namespace vikcore
