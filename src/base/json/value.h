// A JSON value whose numbers keep their exact text.
//
// Numbers remember where they came from, because some decisions of the REST runtime depend on
// it: a number read from JSON text is Exact (its text exactly as written), one made from a C++
// integer is Int or Uint, one made from a C++ floating-point value is Float. All of them are
// held as their decimal text; a Float that is not finite cannot be written (Write fails).
// Objects keep their members sorted by key in byte order, so written objects have sorted keys.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::json {

enum class Kind { Null, Bool, Number, String, Array, Object };
enum class NumberKind { Exact, Int, Uint, Float };

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::Bool), bool_(b) {}
  Value(int v) : Value(SignedTag{}, v) {}
  Value(long v) : Value(SignedTag{}, v) {}
  Value(long long v) : Value(SignedTag{}, v) {}
  Value(unsigned v) : Value(UnsignedTag{}, v) {}
  Value(unsigned long v) : Value(UnsignedTag{}, v) {}
  Value(unsigned long long v) : Value(UnsignedTag{}, v) {}
  Value(float v) : Value(static_cast<double>(v), true) {}
  Value(double v) : Value(v, false) {}
  Value(const char* s) : kind_(Kind::String), text_(s) {}
  Value(std::string s) : kind_(Kind::String), text_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::String), text_(s) {}
  Value(Array a);
  Value(Object o);

  // A number held as `text` exactly (the caller vouches that it is a JSON number).
  static Value ExactNumber(std::string text);
  static Value EmptyArray() { return Value(Array{}); }
  static Value EmptyObject() { return Value(Object{}); }

  Value(const Value& other);
  // A moved-from value is null. Assigning one of this value's own members to it is fine.
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() = default;

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsBool() const { return kind_ == Kind::Bool; }
  bool IsNumber() const { return kind_ == Kind::Number; }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsArray() const { return kind_ == Kind::Array; }
  bool IsObject() const { return kind_ == Kind::Object; }
  // An Int or Uint number (made from a C++ integer).
  bool IsInteger() const {
    return kind_ == Kind::Number && (number_ == NumberKind::Int || number_ == NumberKind::Uint);
  }
  NumberKind number_kind() const { return number_; }

  bool AsBool() const { return bool_; }
  // The string's bytes, or a number's decimal text.
  const std::string& text() const { return text_; }
  // For any number whose value is whole and in range ("12", "12.0", "1.2e1" give 12; "12.5",
  // "1e30" and non-finite floats give nullopt). Decided on the decimal text, without rounding.
  std::optional<int64_t> AsInt64() const;
  std::optional<uint64_t> AsUint64() const;
  // For any number: its text read as a double (may be inf for huge texts).
  std::optional<double> AsDouble() const;
  // Float numbers that are NaN or infinite.
  bool IsNonFinite() const { return non_finite_; }

  // Container access. The const forms give an empty container when this is not one; the
  // others first turn a value of another kind into an empty container of the asked kind.
  const Array& array() const;
  Array& array();
  const Object& object() const;
  Object& object();

  // Object access; Find gives nullptr when the member is missing or this is not an object.
  const Value* Find(std::string_view key) const;
  // The member, made null when missing; like object(), turns a non-object into an empty object.
  Value& operator[](std::string_view key);

  // Deep equality; numbers are equal when their texts are (whatever their NumberKind).
  friend bool operator==(const Value& a, const Value& b);

 private:
  // Integer constructors go through these so that every C++ integer type, whichever of them
  // int64_t and uint64_t are aliases of, reaches one implementation.
  struct SignedTag {};
  struct UnsignedTag {};
  Value(SignedTag, int64_t v);
  Value(UnsignedTag, uint64_t v);
  Value(double v, bool is32);
  // A whole number's sign (true: negative) and magnitude, when the magnitude fits 64 bits.
  std::optional<std::pair<bool, uint64_t>> wholeMagnitude() const;

  Kind kind_ = Kind::Null;
  NumberKind number_ = NumberKind::Exact;
  bool bool_ = false;
  bool non_finite_ = false;
  std::string text_;
  std::unique_ptr<Array> array_;
  std::unique_ptr<Object> object_;
};

// Formats a floating-point value as the service's JSON writer does: the shortest text that
// reads back to the same value, in plain decimal form, or in exponent form when the magnitude
// is below 1e-6 or at least 1e21 ("1e+21", "1e-7": a negative exponent loses its leading
// zero, a positive one keeps two digits). `is32` formats as a 32-bit float, with the shortest
// text of that width (0.1f gives "0.1"). Non-finite values give "NaN", "+Inf", "-Inf" (they
// cannot be written as JSON).
std::string FormatFloat(double v, bool is32 = false);

}  // namespace base::json
