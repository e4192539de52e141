/*
 * Fills typed records from parsed JSON with lenient rules, so that for instance "12", 12 and true
 * can all be read as integers. ConvertRecord starts decodeRecord, which pairs JSON members with
 * fields; decodeField then chooses by shape and kind and may come back to decodeRecord for nested
 * records. Failures travel back up as a Failure, to whose path each level adds its key or index in
 * front, and ConvertRecord puts the finished path into the message. Values are written straight
 * into the record, so fields decoded before a failure stay changed.
 */
#include "vik/convert.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "base/text/text.h"
#include "vik/model_access.h"

namespace vik {

namespace {

using JKind = base::json::Kind;
using base::json::Value;
using detail::ScalarList;
using detail::ScalarMap;
using detail::visitScalar;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal floating-point text: [+-] digits [. digits] [e [+-] digits], at least one digit
// before the exponent. Hexadecimal, "inf" and "nan" are not numbers here.
bool isDecimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits on both sides of the point are counted together, so "5." and ".5" are numbers while "."
  // is not.
  size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    // An exponent mark needs digits of its own: "1e5" passes, "1e" and "1e+" do not.
    if (expDigits == 0) return false;
  }
  // Leftover text makes the whole text invalid. The callers rely on this strict check before
  // strtod and strtof, which would accept leading spaces and hexadecimal and stop quietly at
  // trailing text.
  return i == s.size();
}

// A whole decimal integer: optional sign, then digits only. Gives the sign and the magnitude,
// or nullopt for another text; `overflow` is set when the magnitude exceeds 64 bits.
struct Whole {
  bool negative = false;
  uint64_t magnitude = 0;
  bool overflow = false;
};
std::optional<Whole> parseWhole(std::string_view s, bool allowPlus) {
  Whole w;
  size_t i = 0;
  // The right side consumes the sign and records whether it was a minus. A plus is left in place
  // when not allowed and then fails the digit check.
  if (i < s.size() && (s[i] == '-' || (allowPlus && s[i] == '+'))) w.negative = s[i++] == '-';
  // Catches both empty text and a sign with nothing after it.
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); ++j) {
    // from_chars would stop at the first other character and report success, reading "12x" as 12,
    // so all the characters are checked beforehand.
    if (!isDigit(s[j])) return std::nullopt;
  }
  auto [ptr, ec] = std::from_chars(s.data() + i, s.data() + s.size(), w.magnitude);
  // On overflow from_chars leaves magnitude at 0, so callers must test overflow before they use
  // the number.
  if (ec == std::errc::result_out_of_range) w.overflow = true;
  return w;
}

// Powers of two are exact as doubles, but 2^63 - 1 is not and would round up to 2^63. Hence the
// 64-bit bounds are compared exclusively against these.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;
constexpr uint64_t kTwo63U = uint64_t(1) << 63;

// Each kind carries two sets of limits: lower and upper as doubles for text with a decimal point,
// min and max as integers for whole numbers, which must stay exact beyond 2^53.
struct IntegerSpec {
  const char* floatName;  // the decoder name for the fractional path
  const char* readName;   // the reader name for the whole-number path
  bool isSigned;
  double lower;
  double upper;
  // The 64-bit kinds take their bound exclusively: 2^63 (2^64) itself does not fit.
  bool upperExclusive;
  int64_t min;
  uint64_t max;
};

// The kind's numeric value is the index into this table, so the rows must stay in the order of
// IntegerKind. The int and uint rows have 64-bit limits whatever the platform's int is.
const IntegerSpec& specOf(IntegerKind k) {
  static const IntegerSpec specs[] = {
      {"fuzzy decode int", "ReadInt", true, -kTwo63, kTwo63, true,
       std::numeric_limits<int64_t>::min(), uint64_t(std::numeric_limits<int64_t>::max())},
      {"fuzzy decode uint", "ReadUint", false, 0, kTwo64, true, 0,
       std::numeric_limits<uint64_t>::max()},
      {"fuzzy decode int8", "ReadInt8", true, -128, 127, false, -128, 127},
      {"fuzzy decode uint8", "ReadUint8", false, 0, 255, false, 0, 255},
      {"fuzzy decode int16", "ReadInt16", true, -32768, 32767, false, -32768, 32767},
      {"fuzzy decode uint16", "ReadUint16", false, 0, 65535, false, 0, 65535},
      {"fuzzy decode int32", "ReadInt32", true, -2147483648.0, 2147483647.0, false,
       std::numeric_limits<int32_t>::min(), uint64_t(std::numeric_limits<int32_t>::max())},
      {"fuzzy decode uint32", "ReadUint32", false, 0, 4294967295.0, false, 0,
       std::numeric_limits<uint32_t>::max()},
      {"fuzzy decode int64", "ReadInt64", true, -kTwo63, kTwo63, true,
       std::numeric_limits<int64_t>::min(), uint64_t(std::numeric_limits<int64_t>::max())},
      {"fuzzy decode uint64", "ReadUint64", false, 0, kTwo64, true, 0,
       std::numeric_limits<uint64_t>::max()},
  };
  return specs[static_cast<size_t>(k)];
}

// The text an integer kind reads, by the JSON input.
base::Result<std::string> integerText(const Value& v) {
  switch (v.kind()) {
    case JKind::Number:
      return v.text();
    case JKind::String:
      // An empty string reads as zero, like null.
      return v.text().empty() ? std::string("0") : v.text();
    case JKind::Bool:
      return std::string(v.AsBool() ? "1" : "0");
    case JKind::Null:
      return std::string("0");
    default:
      return base::Fail(base::NewError("fuzzyIntegerDecoder: not number or string"));
  }
}

// An integer of kind `k` from its text; signed results in `s`, unsigned in `u`.
base::Error readInteger(IntegerKind k, const std::string& text, int64_t& s, uint64_t& u) {
  const IntegerSpec& spec = specOf(k);
  // The point alone chooses the path. "1.0e3" is read as a double and gives 1000, while "1e3" has
  // no point, goes to the whole-number path and is refused there.
  if (text.find('.') != std::string::npos) {
    if (!isDecimal(text)) return base::Errorf("ReadFloat64: invalid number: {}", text);
    const double d = std::strtod(text.c_str(), nullptr);
    const bool above = spec.upperExclusive ? d >= spec.upper : d > spec.upper;
    // The range is tested before the fraction is cut off. For int8, "3.9" gives 3 and "127.0"
    // gives 127, but "127.5" is refused although its whole part would fit. An infinite value from
    // a huge exponent fails here too.
    if (!(d >= spec.lower) || above) return base::Errorf("{}: exceed range", spec.floatName);
    // In range, so the truncation toward zero is defined.
    if (spec.isSigned) {
      s = static_cast<int64_t>(d);
    } else {
      u = static_cast<uint64_t>(d);
    }
    return {};
  }
  auto w = parseWhole(text, false);
  if (!w) return base::Errorf("{}: invalid number: {}", spec.readName, text);
  const auto overflow = [&] { return base::Errorf("{}: overflow: {}", spec.readName, text); };
  if (w->overflow) return overflow();
  if (spec.isSigned) {
    if (w->negative) {
      // Computes the size of the lower limit without negating it, because negating the smallest
      // int64_t overflows. For int8: -(-128 + 1) + 1 = 128, so a magnitude of 128 passes and 129
      // does not.
      if (w->magnitude > static_cast<uint64_t>(-(spec.min + 1)) + 1) return overflow();
      // Goes through magnitude - 1 so that 2^63 becomes the smallest int64_t without overflow; for
      // 128 it is -127 - 1 = -128. Zero is handled apart because 0 - 1 would wrap around.
      s = w->magnitude == 0 ? 0 : -static_cast<int64_t>(w->magnitude - 1) - 1;
    } else {
      if (w->magnitude > spec.max) return overflow();
      s = static_cast<int64_t>(w->magnitude);
    }
    return {};
  }
  // "-0" is accepted for unsigned kinds; any other negative number is an overflow.
  if (w->negative && w->magnitude != 0) return overflow();
  if (w->magnitude > spec.max) return overflow();
  u = w->magnitude;
  return {};
}

// A floating-point number of the target width from its text.
template <class F>
base::Result<F> readFloat(const std::string& text) {
  constexpr const char* name = std::is_same_v<F, float> ? "ReadFloat32" : "ReadFloat64";
  if (!isDecimal(text)) return base::Fail(base::Errorf("{}: invalid number: {}", name, text));
  F f;
  // Each width has its own parser, so the text is rounded once and overflow is judged per width:
  // "1e39" becomes infinite as a float but is an ordinary double.
  if constexpr (std::is_same_v<F, float>) {
    f = std::strtof(text.c_str(), nullptr);
  } else {
    f = std::strtod(text.c_str(), nullptr);
  }
  // Too small a value reads as zero; too large has no value of this width.
  if (std::isinf(f)) return base::Fail(base::Errorf("{}: out of range: {}", name, text));
  return f;
}

// Null and the empty string read as 0 and booleans as 1 or 0; arrays and objects fail with the
// decoder's name in the message.
template <class F>
base::Result<F> decodeFloat(const Value& v) {
  constexpr const char* name =
      std::is_same_v<F, float> ? "nullableFuzzyFloat32Decoder" : "nullableFuzzyFloat64Decoder";
  switch (v.kind()) {
    case JKind::Number:
      return readFloat<F>(v.text());
    case JKind::String:
      if (v.text().empty()) return F(0);
      return readFloat<F>(v.text());
    case JKind::Bool:
      return F(v.AsBool() ? 1 : 0);
    case JKind::Null:
      return F(0);
    default:
      return base::Fail(base::Errorf("{}: not number or string", name));
  }
}

const char* kindName(const Value& v) {
  switch (v.kind()) {
    case JKind::Null:
      return "null";
    case JKind::Bool:
      return "bool";
    case JKind::Number:
      return "number";
    case JKind::String:
      return "string";
    case JKind::Array:
      return "array";
    default:
      return "object";
  }
}

// A decoding failure and the path below the level that reports it.
struct Failure {
  base::Error err;
  std::string path;
};
using MaybeFailure = std::optional<Failure>;

// Starts with an empty path, meaning the value at hand; the levels above add to it on the way out.
MaybeFailure fail(base::Error err) { return Failure{std::move(err), {}}; }

// Puts a member key or a list index in front of the path of a failure from below.
MaybeFailure under(MaybeFailure f, std::string_view key) {
  if (f) {
    // An index follows its key directly and a member follows a dot: "[2].name" under "items" gives
    // "items[2].name", while "b" under "a" gives "a.b".
    if (f->path.empty() || f->path[0] == '[') {
      f->path = std::string(key) + f->path;
    } else {
      f->path = fmt::format("{}.{}", key, f->path);
    }
  }
  return f;
}
MaybeFailure underIndex(MaybeFailure f, size_t i) {
  if (f) {
    // A member name needs a dot after the index, a further index does not: index 2 before "name"
    // gives "[2].name", before "[0]" gives "[2][0]", and before an empty path just "[2]".
    const bool member = !f->path.empty() && f->path[0] != '[';
    f->path = fmt::format("[{}]{}{}", i, member ? "." : "", f->path);
  }
  return f;
}

// The target is assigned after a successful conversion, so a value that fails leaves it as it was.
// Null does not depend on this function: the callers in this file handle it first.
template <class T>
base::Error decodeScalar(const Value& v, std::optional<T>& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    auto r = DecodeString(v);
    if (!r) return r.error();
    out = std::move(*r);
  } else if constexpr (std::is_same_v<T, bool>) {
    auto r = DecodeBool(v);
    if (!r) return r.error();
    out = *r;
  } else if constexpr (std::is_floating_point_v<T>) {
    auto r = decodeFloat<T>(v);
    if (!r) return r.error();
    out = *r;
  } else {
    auto r = DecodeInteger<T>(v);
    if (!r) return r.error();
    out = *r;
  }
  return {};
}

// Declared ahead because lists and nested fields call it while it calls them in turn through
// decodeField.
MaybeFailure decodeRecord(const Value& v, const RecordInfo& info, void* record);

MaybeFailure expect(const char* reader, const char* what, const Value& v) {
  return fail(base::Errorf("{}: expect {} or n, but found {}", reader, what, kindName(v)));
}

MaybeFailure decodeList(const FieldInfo& f, void* slot, const Value& v) {
  // Record lists go through the function table in f.list, since the item type is not known here.
  // Scalar lists can be cast to their real type further down.
  if (f.kind == Kind::Record) {
    if (v.IsNull()) {
      f.list->reset(slot);
      return std::nullopt;
    }
    if (!v.IsArray()) return expect("ReadArrayCB", "[", v);
    const auto& items = v.array();
    void* list = f.list->make(slot, items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      void* itemSlot = f.list->at(list, i);
      // A null item is skipped but keeps its place, so positions in the list match those in the
      // JSON.
      if (items[i].IsNull()) continue;
      if (auto f2 = decodeRecord(items[i], f.nested(), f.record->make(itemSlot))) {
        return underIndex(std::move(f2), i);
      }
    }
    return std::nullopt;
  }
  return visitScalar(f.kind, [&](auto t) -> MaybeFailure {
    using T = typename decltype(t)::type;
    // The cast has no check at run time: the field's kind must agree with the type actually stored
    // in the slot.
    auto& list = *static_cast<std::shared_ptr<ScalarList<T>>*>(slot);
    if (v.IsNull()) {
      list.reset();
      return std::nullopt;
    }
    if (!v.IsArray()) return expect("ReadArrayCB", "[", v);
    // A new list replaces the old one instead of being appended to, and does so before the items
    // are read. After a failure at index 2 the field holds two items and an empty third.
    list = std::make_shared<ScalarList<T>>();
    const auto& items = v.array();
    list->reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      auto& item = list->emplace_back();
      if (items[i].IsNull()) continue;
      if (auto err = decodeScalar(items[i], item)) return underIndex(fail(std::move(err)), i);
    }
    return std::nullopt;
  });
}

MaybeFailure decodeMap(const FieldInfo& f, void* slot, const Value& v) {
  return visitScalar(f.kind, [&](auto t) -> MaybeFailure {
    using T = typename decltype(t)::type;
    auto& map = *static_cast<std::shared_ptr<ScalarMap<T>>*>(slot);
    if (v.IsNull()) {
      map.reset();
      return std::nullopt;
    }
    if (!v.IsObject()) return expect("ReadMapCB", "{", v);
    // An existing map is kept and merged into, unlike a list: reading {"b":1} into a map that
    // holds a leaves both keys. Other holders of the same pointer see the change.
    if (!map) map = std::make_shared<ScalarMap<T>>();
    for (const auto& [k, item] : v.object()) {
      auto& entry = (*map)[k];
      // Clears a value left from before, so that a null member ends as a key without a value
      // instead of keeping the old one.
      entry.reset();
      if (item.IsNull()) continue;
      if (auto err = decodeScalar(item, entry)) return under(fail(std::move(err)), k);
    }
    return std::nullopt;
  });
}

MaybeFailure decodeBytes(void* slot, const Value& v) {
  auto& bytes = *static_cast<std::shared_ptr<std::string>*>(slot);
  if (v.IsNull()) {
    bytes.reset();
    return std::nullopt;
  }
  if (v.IsString()) {
    auto decoded = base::text::Base64Decode(v.text());
    if (!decoded) return fail(base::Wrap(decoded.error(), "base64Codec"));
    // Assigned after decoding has succeeded, so bad Base64 leaves the earlier bytes in place.
    bytes = std::make_shared<std::string>(std::move(*decoded));
    return std::nullopt;
  }
  if (!v.IsArray()) return expect("base64Codec", "\" or [", v);
  auto out = std::make_shared<std::string>();
  const auto& items = v.array();
  for (size_t i = 0; i < items.size(); ++i) {
    // Array items follow the lenient integer rules within 0 to 255: [72,"105",true] gives the
    // bytes 72, 105 and 1, and 256 fails with its index in the path.
    auto b = DecodeInteger<uint8_t>(items[i]);
    if (!b) return underIndex(fail(b.error()), i);
    out->push_back(static_cast<char>(*b));
  }
  bytes = std::move(out);
  return std::nullopt;
}

MaybeFailure decodeField(const FieldInfo& f, void* slot, const Value& v) {
  // Shape is tested before kind, because for lists and maps the kind describes the elements and
  // not the field itself.
  if (f.shape == Shape::List) return decodeList(f, slot, v);
  if (f.shape == Shape::Map) return decodeMap(f, slot, v);
  switch (f.kind) {
    case Kind::Record: {
      if (v.IsNull()) {
        f.record->reset(slot);
        return std::nullopt;
      }
      if (!v.IsObject()) return expect("ReadObjectCB", "{", v);
      // A nested record that already exists is filled in place, so its fields that the JSON does
      // not mention keep their values. A new one is made just when there is none.
      void* r = f.record->get(slot);
      return decodeRecord(v, f.nested(), r ? r : f.record->make(slot));
    }
    case Kind::Bytes:
      return decodeBytes(slot, v);
    case Kind::Any:
      *static_cast<Value*>(slot) = v;
      return std::nullopt;
    case Kind::AnyMap: {
      auto& map = *static_cast<std::shared_ptr<base::json::Object>*>(slot);
      if (v.IsNull()) {
        map.reset();
        return std::nullopt;
      }
      if (!v.IsObject()) return expect("ReadMapCB", "{", v);
      // The field gets its own copy of the object and drops its earlier map entirely; unlike the
      // typed maps, nothing is merged.
      map = std::make_shared<base::json::Object>(v.object());
      return std::nullopt;
    }
    default:
      return visitScalar(f.kind, [&](auto t) -> MaybeFailure {
        using T = typename decltype(t)::type;
        auto& out = *static_cast<std::optional<T>*>(slot);
        if (v.IsNull()) {
          out.reset();
          return std::nullopt;
        }
        if (auto err = decodeScalar(v, out)) return fail(std::move(err));
        return std::nullopt;
      });
  }
}

MaybeFailure decodeRecord(const Value& v, const RecordInfo& info, void* record) {
  // Null leaves the record untouched and is no error, so converting a top-level null succeeds
  // without changing anything.
  if (v.IsNull()) return std::nullopt;
  if (!v.IsObject()) return expect("ReadObjectCB", "{", v);
  // Members and fields are both in byte order of their keys: walk them side by side. Members
  // are read in key order, as a reader of the written object text would meet them.
  const auto& members = v.object();
  auto it = members.begin();
  size_t j = 0;
  // One pass over both sorted sequences pairs them up. With members a, c, d and fields b, c: a is
  // skipped, b is passed over, c is decoded, and the loop ends as the fields run out. Unknown
  // members are ignored and fields without a member keep their values.
  while (it != members.end() && j < info.byKey.size()) {
    const FieldInfo& f = info.fields[info.byKey[j]];
    // The comparison must follow the same byte order as byKey and the object. With another order
    // the walk could step past a key that has a match and leave its field unset without an error.
    const int c = std::string_view(it->first).compare(f.WireKey());
    if (c < 0) {
      ++it;
    } else if (c > 0) {
      ++j;
    } else {
      if (auto failure = decodeField(f, f.access(record), it->second)) {
        return under(std::move(failure), f.WireKey());
      }
      ++it;
      ++j;
    }
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::string> DecodeString(const Value& v) {
  switch (v.kind()) {
    case JKind::String:
    case JKind::Number:
      // A number gives its text as written, so 1.50 becomes "1.50" and long integers lose no
      // digits.
      return v.text();
    case JKind::Null:
      return std::string();
    case JKind::Bool:
      return std::string(v.AsBool() ? "true" : "false");
    default:
      return base::Fail(base::NewError("fuzzyStringDecoder: not number or string or bool"));
  }
}

base::Result<bool> DecodeBool(const Value& v) {
  switch (v.kind()) {
    case JKind::String: {
      // Letter case does not matter, and an empty string is false. Digits in a string are refused:
      // "1" fails although the number 1 is true.
      const std::string lower = base::text::ToLower(v.text());
      if (lower == "true") return true;
      if (lower == "false" || lower.empty()) return false;
      return base::Fail(base::NewError("fuzzyBoolDecoder: unsupported bool value: " + lower));
    }
    case JKind::Number: {
      auto w = parseWhole(v.text(), true);
      // The number must fit a signed 64-bit integer: magnitudes up to 2^63 with a minus sign, up
      // to 2^63 - 1 without. Text with a point or an exponent, such as 1.0, is no whole number and
      // fails as well.
      const bool fits = w && !w->overflow && w->magnitude <= (w->negative ? kTwo63U : kTwo63U - 1);
      if (!fits)
        return base::Fail(base::NewError("fuzzyBoolDecoder: get value from json.number failed"));
      return w->magnitude != 0;
    }
    case JKind::Null:
      return false;
    case JKind::Bool:
      return v.AsBool();
    default:
      return base::Fail(base::NewError("fuzzyBoolDecoder: not number or string or nil"));
  }
}

base::Result<int64_t> DecodeSigned(IntegerKind kind, const Value& v) {
  auto text = integerText(v);
  if (!text) return base::Fail(text.error());
  int64_t s = 0;
  uint64_t u = 0;
  if (auto err = readInteger(kind, *text, s, u)) return base::Fail(err);
  // readInteger fills just one of the two variables, chosen by the kind's signedness. For an
  // unsigned kind the cast keeps the bits, so the largest uint64_t comes back as -1 and needs
  // casting back.
  return specOf(kind).isSigned ? s : static_cast<int64_t>(u);
}

base::Result<uint64_t> DecodeUnsigned(IntegerKind kind, const Value& v) {
  auto text = integerText(v);
  if (!text) return base::Fail(text.error());
  int64_t s = 0;
  uint64_t u = 0;
  if (auto err = readInteger(kind, *text, s, u)) return base::Fail(err);
  return specOf(kind).isSigned ? static_cast<uint64_t>(s) : u;
}

base::Result<float> DecodeFloat32(const Value& v) { return decodeFloat<float>(v); }
base::Result<double> DecodeFloat64(const Value& v) { return decodeFloat<double>(v); }

base::Error ConvertRecord(const Value& v, const RecordInfo& info, void* record) {
  auto failure = decodeRecord(v, info, record);
  if (!failure) return {};
  // An empty path means that the top-level value itself was not an object, so there is no field to
  // name.
  if (failure->path.empty()) return failure->err;
  // The cause comes first and the path after it, for example: ReadInt32: overflow: 3000000000,
  // error found in field "items[2].size".
  return base::WithText(failure->err, fmt::format("{}, error found in field \"{}\"",
                                                  failure->err.Text(), failure->path));
}

}  // namespace vik
