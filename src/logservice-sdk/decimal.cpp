/*
 * Turns decimal text and JSON numbers into 64-bit integers and reports what does not fit instead
 * of wrapping or clamping it.
 */
#include "logservice-sdk/decimal.h"

#include <charconv>
#include <cmath>

namespace logservicesdk {

base::Result<int64_t> ParseDecimal(std::string_view text, int64_t min, int64_t max) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (!ok) return base::Fail(base::Errorf("parsing \"{}\": invalid syntax", text));
  // from_chars takes a minus sign but no plus sign.
  std::string_view number = text[0] == '+' ? digits : text;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  // When the text overflows, from_chars leaves v at 0, which may lie within the bounds, so ec has
  // to be tested as well.
  if (ec == std::errc::result_out_of_range || v < min || v > max) {
    return base::Fail(base::Errorf("parsing \"{}\": value out of range", text));
  }
  if (ec != std::errc() || end != number.data() + number.size()) {
    return base::Fail(base::Errorf("parsing \"{}\": invalid syntax", text));
  }
  return v;
}

std::optional<int64_t> truncatedInt64(const base::json::Value& v) {
  if (!v.IsNumber()) return std::nullopt;
  // The exact reading comes first because a double holds only 53 bits: 9007199254740993 would come
  // back as 9007199254740992.
  if (auto whole = v.AsInt64()) return whole;
  auto d = v.AsDouble();
  if (!d || !std::isfinite(*d)) return std::nullopt;
  // Truncating drops the fraction toward zero, so 2.7 gives 2 and -2.7 gives -2.
  double t = std::trunc(*d);
  // -2^63 is the least value; 2^63 the first one beyond the range.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(t);
}

}  // namespace logservicesdk
