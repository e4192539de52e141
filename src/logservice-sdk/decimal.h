// Decimal integers as the log service writes them in reply headers and cursors.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "base/error/error.h"

namespace logservicesdk {

// An optional "+" or "-", then ASCII digits only (no blanks, no fraction), within [min, max].
// Fails with `parsing "<text>": invalid syntax` or `parsing "<text>": value out of range`.
base::Result<int64_t> ParseDecimal(std::string_view text,
                                   int64_t min = std::numeric_limits<int64_t>::min(),
                                   int64_t max = std::numeric_limits<int64_t>::max());

}  // namespace logservicesdk
