#include "logservice-sdk/decimal.h"

#include <charconv>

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
  if (ec == std::errc::result_out_of_range || v < min || v > max) {
    return base::Fail(base::Errorf("parsing \"{}\": value out of range", text));
  }
  if (ec != std::errc() || end != number.data() + number.size()) {
    return base::Fail(base::Errorf("parsing \"{}\": invalid syntax", text));
  }
  return v;
}

}  // namespace logservicesdk
