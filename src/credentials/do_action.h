// The HTTP exchange of the credentials library: one GET, one client of its own, 200 the only
// success.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "credentials/request/common_request.h"
#include "credentials/utils/runtime.h"
#include "debug/debug.h"

namespace credentials {

// The send of an exchange. Default: client.Send. Replace only before any use (tests do).
using DoFunc = std::function<base::Result<std::unique_ptr<base::http::Response>>(
    base::http::Client& client, const base::Context& ctx, base::http::Request request)>;
extern DoFunc hookDo;
// Passes on the reply-read error of an exchange. Default: unchanged.
extern std::function<base::Error(base::Error)> hookParse;

// The library's debug printer, enabled by "credential" in the DEBUG setting; the setting is read
// on first use.
const debug::Printer& debuglog();

// Sends `request` (Method and URL; Domain as the host when not empty; every header with a
// non-empty value) with a client made for this exchange alone under `runtime`'s time limits and
// proxy, and returns the reply body when the status is 200. Any other status fails with
// "httpStatus: <code>, message = <body>"; transport, proxy and read errors are returned as they
// are. Traces the request line, the headers and the reply's status and headers (never the body).
base::Result<std::string> doAction(const request::CommonRequest& request,
                                   const utils::Runtime& runtime);

}  // namespace credentials
