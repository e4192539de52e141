// Integers as the log service writes them: decimal text in reply headers and cursors, JSON
// numbers in stored jobs.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "base/error/error.h"
#include "base/json/value.h"

namespace logservicesdk {

// An optional "+" or "-", then ASCII digits only (no blanks, no fraction), within [min, max].
// Fails with `parsing "<text>": invalid syntax` or `parsing "<text>": value out of range`.
base::Result<int64_t> ParseDecimal(std::string_view text,
                                   int64_t min = std::numeric_limits<int64_t>::min(),
                                   int64_t max = std::numeric_limits<int64_t>::max());

// A JSON number as a 64-bit integer: whole numbers exactly, fractions truncated toward zero;
// nothing for another kind of value or a number beyond the 64-bit range.
std::optional<int64_t> truncatedInt64(const base::json::Value& v);

}  // namespace logservicesdk
