// Presigned URLs of object storage: when they expire, and their form for error texts and logs
// (the query carries the signature and never leaves the process).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/time/clock.h"
#include "datatransfer/model/time.h"

namespace datatransfer::singlefiletransfer::zel::utils {

// The time given by the last "x-ymt-expires=<seconds since the epoch>" of the URL, in the
// local zone; without one (or with digits beyond 64 bits), 600 seconds from now.
model::Time GetDownloadUrlExpireTime(std::string_view url);
// As above with `now` standing for the present.
model::Time GetDownloadUrlExpireTime(std::string_view url, model::Time now);
// As above at the time `clock` gives.
model::Time GetDownloadUrlExpireTime(std::string_view url, const base::Clock& clock);

// A presigned URL this close to its expiry is fetched again before a request is made with it.
inline constexpr std::chrono::seconds kUrlRefreshMargin{10};
// Whether, at `now`, a URL that expires at `expire` is past its expiry minus `margin`.
bool ExpiresWithin(const model::Time& expire, std::chrono::seconds margin, const model::Time& now);
// ExpiresWithin with kUrlRefreshMargin, at the time `clock` gives: whether a URL must be
// fetched again before a transfer starts with it, so that the transfer does not outlive it.
bool UrlExpiresSoon(const model::Time& expire, const base::Clock& clock);

// The URL without its query, fragment and user information: "https://host/path".
std::string URLWithoutQuery(std::string_view url);
// `text` with the query of every http:// or https:// URL in it removed, for error texts and
// log lines that may quote a presigned URL.
std::string StripURLQueries(std::string_view text);

}  // namespace datatransfer::singlefiletransfer::zel::utils
