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
  Value(int v) : Value(static_cast<int64_t>(v)) {}
  Value(long v) : Value(static_cast<int64_t>(v)) {}
  Value(long long v) : Value(static_cast<int64_t>(v)) {}
  Value(unsigned v) : Value(static_cast<uint64_t>(v)) {}
  Value(unsigned long v) : Value(static_cast<uint64_t>(v)) {}
  Value(unsigned long long v) : Value(static_cast<uint64_t>(v)) {}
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
  Value(Value&& other) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept = default;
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
  // For Int/Uint numbers and for Exact numbers that are whole and in range.
  std::optional<int64_t> AsInt64() const;
  std::optional<uint64_t> AsUint64() const;
  // For any number: its text read as a double (may be inf for huge texts).
  std::optional<double> AsDouble() const;
  // Float numbers that are NaN or infinite.
  bool IsNonFinite() const { return non_finite_; }

  const Array& array() const;
  Array& array();
  const Object& object() const;
  Object& object();

  // Object access; Find gives nullptr when the member is missing or this is not an object.
  const Value* Find(std::string_view key) const;
  // Turns a null into an empty object first.
  Value& operator[](std::string_view key);

  friend bool operator==(const Value& a, const Value& b);

 private:
  Value(double v, bool is32);

  Kind kind_ = Kind::Null;
  NumberKind number_ = NumberKind::Exact;
  bool bool_ = false;
  bool non_finite_ = false;
  std::string text_;
  std::unique_ptr<Array> array_;
  std::unique_ptr<Object> object_;
};

// Formats a floating-point value as the service's JSON writer does: the shortest text that
// reads back to the same value; exponent form when the exponent is below -6 or at least 21
// ("1e+21", "1e-07"); `is32` formats as a 32-bit float. Non-finite values give "NaN", "+Inf",
// "-Inf" (they cannot be written as JSON).
std::string FormatFloat(double v, bool is32 = false);

}  // namespace base::json
