// Mapping the failure of one drive-service or hosting-service call to a named error.
#pragma once

#include <cstdint>
#include <optional>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/logger.h"
#include "zel/errors.h"

namespace zel {

// Maps the error of one service call:
//   - none gives none, and nothing is logged;
//   - a service error (its own type is vik::SDKError, not an error that wraps one) is logged
//     once as "ZELError" (warning) and then mapped: a known code gives its named error, an
//     unknown code a fresh error whose text is the code; without a code its HTTP status decides
//     (401 ErrZELTokenExpire, 429 ErrCloudFlowControl, other 4xx ErrInvalidParameter, 5xx
//     ErrCloudBusy, anything else ErrUnkonwn);
//   - a failed exchange (its own type is base::http::TransportError) is logged as
//     "NetWorkFailed" (warning) and gives ErrNetworkFailed;
//   - a redirect refused (base::http::ErrInsecureRedirect) or one too many in a row
//     (base::http::ErrTooManyRedirects) is logged as "RedirectFailed" (warning) and given back
//     as it is, its text naming the cause;
//   - anything else gives ErrUnkonwn without a record.
// `ctx` is not read. `logger` may be null: the default logger is used then. Host names in the
// logged error texts are masked (they name the customer's domain). Never fails; keeps no state.
base::Error ParseError(const base::Context& ctx, const base::log::LoggerPtr& logger,
                       const base::Error& err);

// The HTTP status with which the service answered the call that failed with `err` (an error
// of its own, vik::SDKError, as ParseError takes it); none for any other failure, such as a
// failed exchange.
std::optional<int64_t> ServiceStatus(const base::Error& err);

// True for the seven transient errors that the wrapper retries: ErrNetworkFailed,
// ErrCloudBusy, ErrCloudFlowControl, ErrServerServiceUnavailable, ErrServiceUnavailable,
// ErrTooManyRequests, ErrServerSideTimeOut (by identity); false otherwise, also for none.
bool NeedRetry(const base::Error& err);

// `text` with the host of every http(s) URL in it replaced by "***", wherever the text names
// that host (with or without its port), and the URLs' query and fragment dropped, so that an
// error text or a record naming a URL can be logged without the endpoint or a presigned URL's
// signature. `endpoint`, when given, is hidden as well (with and without its path and port).
std::string maskEndpoints(std::string_view text, std::string_view endpoint = {});

}  // namespace zel
