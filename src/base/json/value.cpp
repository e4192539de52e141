#include "base/json/value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace base::json {

namespace {

// A JSON number's text split into sign, significant digits and a decimal exponent:
// value = (negative ? -1 : 1) * digits * 10^exponent, digits without leading or trailing zeros
// (empty for zero).
struct Decimal {
  bool negative = false;
  std::string digits;
  int64_t exponent = 0;
};

std::optional<Decimal> splitNumber(std::string_view s) {
  Decimal d;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    d.negative = true;
    ++i;
  }
  bool any = false;
  bool seenPoint = false;
  int64_t fractionDigits = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      any = true;
      if (!(d.digits.empty() && c == '0')) d.digits += c;
      if (seenPoint) ++fractionDigits;
    } else if (c == '.' && !seenPoint) {
      seenPoint = true;
    } else {
      break;
    }
  }
  if (!any) return std::nullopt;
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      // Beyond this the value is zero or out of every range anyway.
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
    }
    if (expNegative) exp = -exp;
  }
  if (i != s.size()) return std::nullopt;
  d.exponent = exp - fractionDigits;
  while (!d.digits.empty() && d.digits.back() == '0') {
    d.digits.pop_back();
    ++d.exponent;
  }
  if (d.digits.empty()) d.exponent = 0;
  return d;
}

// The whole value's magnitude as decimal digits, or nullopt when it is not whole or has more
// than 20 digits (nothing that long fits 64 bits).
std::optional<std::string> wholeDigits(const Decimal& d) {
  if (d.digits.empty()) return std::string("0");
  if (d.exponent < 0) return std::nullopt;
  if (static_cast<int64_t>(d.digits.size()) + d.exponent > 20) return std::nullopt;
  return d.digits + std::string(static_cast<size_t>(d.exponent), '0');
}

const Array& emptyArray() {
  static const Array a;
  return a;
}

const Object& emptyObject() {
  static const Object o;
  return o;
}

}  // namespace

Value::Value(SignedTag, int64_t v)
    : kind_(Kind::Number), number_(NumberKind::Int), text_(std::to_string(v)) {}

Value::Value(UnsignedTag, uint64_t v)
    : kind_(Kind::Number), number_(NumberKind::Uint), text_(std::to_string(v)) {}

Value::Value(double v, bool is32)
    : kind_(Kind::Number),
      number_(NumberKind::Float),
      non_finite_(!std::isfinite(v)),
      text_(FormatFloat(v, is32)) {}

Value::Value(Array a) : kind_(Kind::Array), array_(std::make_unique<Array>(std::move(a))) {}

Value::Value(Object o) : kind_(Kind::Object), object_(std::make_unique<Object>(std::move(o))) {}

Value Value::ExactNumber(std::string text) {
  Value v;
  v.kind_ = Kind::Number;
  v.number_ = NumberKind::Exact;
  v.text_ = std::move(text);
  return v;
}

Value::Value(const Value& other)
    : kind_(other.kind_),
      number_(other.number_),
      bool_(other.bool_),
      non_finite_(other.non_finite_),
      text_(other.text_),
      array_(other.array_ ? std::make_unique<Array>(*other.array_) : nullptr),
      object_(other.object_ ? std::make_unique<Object>(*other.object_) : nullptr) {}

// The kind travels with the containers: a moved-from value whose kind still said Array or
// Object would hand out a reference through its null container pointer.
Value::Value(Value&& other) noexcept
    : kind_(std::exchange(other.kind_, Kind::Null)),
      number_(std::exchange(other.number_, NumberKind::Exact)),
      bool_(std::exchange(other.bool_, false)),
      non_finite_(std::exchange(other.non_finite_, false)),
      text_(std::exchange(other.text_, std::string())),
      array_(std::move(other.array_)),
      object_(std::move(other.object_)) {}

Value& Value::operator=(Value&& other) noexcept {
  // `other` may live inside this value (v = std::move(v.array()[0])): take it out whole first,
  // so that freeing this value's old contents cannot free it half-read.
  Value taken(std::move(other));
  std::swap(kind_, taken.kind_);
  std::swap(number_, taken.number_);
  std::swap(bool_, taken.bool_);
  std::swap(non_finite_, taken.non_finite_);
  text_.swap(taken.text_);
  array_.swap(taken.array_);
  object_.swap(taken.object_);
  return *this;
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

std::optional<int64_t> Value::AsInt64() const {
  auto w = wholeMagnitude();
  if (!w) return std::nullopt;
  const auto [negative, mag] = *w;
  constexpr uint64_t maxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (mag > maxPos + 1) return std::nullopt;
    return mag == maxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  }
  if (mag > maxPos) return std::nullopt;
  return static_cast<int64_t>(mag);
}

std::optional<uint64_t> Value::AsUint64() const {
  auto w = wholeMagnitude();
  if (!w || (w->first && w->second != 0)) return std::nullopt;
  return w->second;
}

std::optional<std::pair<bool, uint64_t>> Value::wholeMagnitude() const {
  if (kind_ != Kind::Number || non_finite_) return std::nullopt;
  auto d = splitNumber(text_);
  if (!d) return std::nullopt;
  auto digits = wholeDigits(*d);
  if (!digits) return std::nullopt;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), mag);
  if (ec != std::errc() || p != digits->data() + digits->size()) return std::nullopt;
  return std::make_pair(d->negative, mag);
}

std::optional<double> Value::AsDouble() const {
  if (kind_ != Kind::Number) return std::nullopt;
  if (non_finite_) {
    if (text_ == "+Inf") return std::numeric_limits<double>::infinity();
    if (text_ == "-Inf") return -std::numeric_limits<double>::infinity();
    return std::numeric_limits<double>::quiet_NaN();
  }
  double v = 0;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on overflow and underflow; decide which it was.
    auto d = splitNumber(text_);
    if (!d) return std::nullopt;
    const bool huge = static_cast<int64_t>(d->digits.size()) + d->exponent > 0;
    v = huge ? std::numeric_limits<double>::infinity() : 0.0;
    return d->negative ? -v : v;
  }
  if (ec != std::errc() || p != text_.data() + text_.size()) return std::nullopt;
  return v;
}

const Array& Value::array() const { return array_ ? *array_ : emptyArray(); }

Array& Value::array() {
  if (kind_ != Kind::Array) *this = Value(Array{});
  return *array_;
}

const Object& Value::object() const { return object_ ? *object_ : emptyObject(); }

Object& Value::object() {
  if (kind_ != Kind::Object) *this = Value(Object{});
  return *object_;
}

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
  Object& o = object();
  auto it = o.find(key);
  if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
  return it->second;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.bool_ == b.bool_;
    case Kind::Number:
    case Kind::String:
      return a.text_ == b.text_;
    case Kind::Array:
      return a.array() == b.array();
    case Kind::Object:
      return a.object() == b.object();
  }
  return false;
}

std::string FormatFloat(double v, bool is32) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const double mag = std::fabs(v);
  const float mag32 = static_cast<float>(mag);
  bool exponent = false;
  if (mag != 0) {
    exponent = is32 ? (mag32 < 1e-6f || mag32 >= 1e21f) : (mag < 1e-6 || mag >= 1e21);
  }
  // The shortest digits come from the exponent form even when the plain form is written:
  // to_chars' fixed form writes a large whole value with all of its exact digits
  // ("226797932753915008"), where the shortest text pads the shortest digits with zeros
  // ("226797932753915000").
  char buf[64];
  std::to_chars_result r =
      is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                           std::chars_format::scientific)
           : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string out(buf, r.ptr);
  const size_t e = out.find('e');
  if (exponent) {
    // Negative exponents drop their leading zero ("1e-07" becomes "1e-7"); positive ones keep
    // two digits ("1e+21").
    const size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
    return out;
  }
  const bool negative = out[0] == '-';
  std::string digits;
  for (size_t i = negative ? 1 : 0; i < e; ++i) {
    if (out[i] != '.') digits += out[i];
  }
  int exp10 = 0;
  std::from_chars(out.data() + e + (out[e + 1] == '+' ? 2 : 1), out.data() + out.size(), exp10);
  // Digits before the decimal point.
  const int whole = exp10 + 1;
  const int n = static_cast<int>(digits.size());
  std::string plain = negative ? "-" : "";
  if (whole <= 0) {
    plain += "0.";
    plain.append(static_cast<size_t>(-whole), '0');
    plain += digits;
  } else if (whole >= n) {
    plain += digits;
    plain.append(static_cast<size_t>(whole - n), '0');
  } else {
    plain.append(digits, 0, static_cast<size_t>(whole));
    plain += '.';
    plain.append(digits, static_cast<size_t>(whole), std::string::npos);
  }
  return plain;
}

}  // namespace base::json
