// Time texts in the forms peers and logs use (RFC 3339 with nanoseconds, the HTTP date, the
// local "2006-01-02 15:04:05" form) and duration texts such as "1h2m3.5s".
//
// Points in time are UnixTime values (seconds and nanoseconds since the Unix epoch) rather than
// std::chrono::system_clock::time_point: a nanosecond time_point covers only the years 1678 to
// 2262, while RFC 3339 texts from the service cover the years 0000 to 9999 (a zero time is
// "0001-01-01T00:00:00Z"). Convert with FromSysTime / ToSysTime where a time_point is needed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace base {

struct UnixTime {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z, negative before
  int32_t nanos = 0;    // 0 to 999,999,999, always forward from `seconds`

  friend auto operator<=>(const UnixTime&, const UnixTime&) = default;
};

UnixTime FromSysTime(std::chrono::system_clock::time_point t);
// Nullopt when the time lies outside the range of system_clock::time_point.
std::optional<std::chrono::system_clock::time_point> ToSysTime(UnixTime t);

// RFC 3339 with up to nine fraction digits ("2024-03-05T08:09:10.5+08:00"): the fraction
// trimmed of trailing zeros and left out (with its point) when zero; "Z" for a zero offset,
// else "+hh:mm" / "-hh:mm". The offset is
// in seconds east of UTC; its seconds part, if any, is not shown.
std::string FormatRFC3339Nano(UnixTime t, int utc_offset_seconds = 0);
// The same with all nine fraction digits kept: "2024-03-05T08:09:10.500000000+08:00".
std::string FormatRFC3339NanoFixed(UnixTime t, int utc_offset_seconds = 0);

// Reads "YYYY-MM-DDThh:mm:ss[.f{1,9}](Z|+hh:mm|-hh:mm)" with a valid calendar date, hours
// 0-23, minutes and seconds 0-59 and offsets below 24 hours; the offset is applied. Anything
// else fails with a text that names the input.
Result<UnixTime> ParseRFC3339(std::string_view text);

// The HTTP date (RFC 7231 IMF-fixdate, RFC 1123 form) in GMT: "Tue, 05 Mar 2024 08:09:10 GMT".
std::string FormatHTTPDate(UnixTime t);

// "2006-01-02 15:04:05" at the given offset east of UTC, or in the process's local time zone.
std::string FormatDateTime(UnixTime t, int utc_offset_seconds);
std::string FormatLocalDateTime(UnixTime t);

// The duration text: "0s", "999ns", "1.5µs", "250ms", "1.5s", "2m3s", "1h0m0s", "-1m30s";
// hours, minutes and seconds from a second up, one unit of ns, µs or ms below it, fractions
// trimmed of trailing zeros.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace base
