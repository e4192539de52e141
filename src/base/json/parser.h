// Reading JSON text into a Value, backed by RapidJSON. Numbers are kept as their exact text
// (NumberKind::Exact), whatever their length, but RapidJSON still refuses a number whose
// magnitude is beyond the double range (about 1e308). Object members with the same key keep
// the last one. Strings are taken byte for byte (invalid UTF-8 is kept; the writer turns it
// into U+FFFD); a \u escape holding a lone surrogate is a syntax error. Nesting deeper than
// 1000 levels is refused.
#pragma once

#include <string_view>

#include "base/error/error.h"
#include "base/json/value.h"

namespace base::json {

struct ParseOptions {
  // Stop after the first complete value and ignore what follows it (a stream decoder's view).
  bool first_value_only = false;
};

// Fails on a syntax error or an empty text; the error text names the offset and the cause.
Result<Value> Parse(std::string_view text, const ParseOptions& options = {});

}  // namespace base::json
