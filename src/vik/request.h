// Request execution of the SDK runtime: every REST call of the generated clients leaves the
// process through DoRequest. One call is one HTTP exchange over the pooled client of its option
// set and host; DoRequest never retries and never judges the status code (a 404 is a Response,
// not an error): retries, decoding and status handling belong to the callers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "base/json/value.h"
#include "debug/debug.h"
#include "vik/runtime.h"
#include "vik/types.h"

namespace vik {

struct Request {
  std::optional<std::string> Protocol;  // "http" or "https", any letter case; unset: "http"
  std::optional<int64_t> Port;          // carried only; a port goes in the "host" header
  std::optional<std::string> Method;    // unset: "GET"
  std::optional<std::string> Pathname;  // starts with "/"; may hold a "?" and a query
  std::optional<std::string> Domain;    // written by DoRequest from the "host" header
  StringMap Headers;                    // "host" names the server (host or host:port)
  StringMap Query;
  std::shared_ptr<Reader> Body;  // may be null
};

// A Request with empty Headers and Query and every other field unset.
Request NewRequest();

struct Response {
  // The reply body, unread; Close it (ReadBody does).
  std::shared_ptr<Reader> Body;
  std::optional<int64_t> StatusCode;
  std::optional<std::string> StatusMessage;  // "200 OK"
  StringMap Headers;                         // names lower-cased, first value of each

  // Reads the whole body and closes it; on a read failure gives the failure and no bytes. A
  // body longer than `limit` fails with base::http::ErrBodyTooLarge, nothing more read.
  base::Result<std::string> ReadBody(size_t limit = kReadAllLimit);
};

// The send operation of a pooled client.
using SendFunc = std::function<base::Result<std::unique_ptr<base::http::Response>>(
    const base::Context&, base::http::Request)>;

// Receives the pooled client's send operation and returns the one DoRequest uses. Default:
// returns its argument. Replace it at start-up only (tests do); it is read by every call.
extern std::function<SendFunc(SendFunc)> hookDo;

// One exchange. Method, Protocol and Domain of `request` are written back (defaults applied).
// `runtime` is the runtime-option map (an object, or Null for none). The forms without a
// Context cannot be cancelled: ReadTimeout and the service limits (client_pool.h) bound them.
base::Result<Response> DoRequest(Request& request, const base::json::Value& runtime);
base::Result<Response> DoRequest(Request& request, const RuntimeObject& runtime);
base::Result<Response> DoRequest(const base::Context& ctx, Request& request,
                                 const base::json::Value& runtime);
base::Result<Response> DoRequest(const base::Context& ctx, Request& request,
                                 const RuntimeObject& runtime);

// The debug printer of the runtime (flag "vik"), made on first use from the "DEBUG" setting
// and kept for the process. Assignable at start-up (tests do).
debug::Printer& debugLog();

}  // namespace vik
