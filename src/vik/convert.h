// Filling a typed record from a JSON value with the runtime's lenient decoders, which accept a
// service that writes numbers as texts, texts as numbers, booleans as numbers or texts, and null
// for anything.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "base/error/error.h"
#include "base/json/value.h"
#include "vik/model.h"

namespace vik {

// The decoders, one per target kind. A failure's text is "<decoder>: <message>".
//
// text: a string itself, a number's exact text, null the empty text, true/false "true"/"false";
// an array or object fails ("fuzzyStringDecoder: not number or string or bool").
base::Result<std::string> DecodeString(const base::json::Value& v);
// boolean: a string lower-cased ("true"; "false" or empty), a number as a 64-bit decimal integer
// (non-zero is true), null false, a boolean itself.
base::Result<bool> DecodeBool(const base::json::Value& v);

// The ten integer kinds; Int and Uint are the word-size kinds (64 bits here).
enum class IntegerKind : uint8_t {
  Int,
  Uint,
  Int8,
  Uint8,
  Int16,
  Uint16,
  Int32,
  Uint32,
  Int64,
  Uint64
};

// Integer kinds: a string (empty counts as "0"), a number's exact text, null "0", true/false
// "1"/"0"; a text with "." is read as a 64-bit float, bounds-checked for the kind ("fuzzy decode
// int8: exceed range") and truncated toward zero; any other text must be a whole decimal integer
// that fits the kind. Signed kinds give int64_t, unsigned kinds uint64_t.
base::Result<int64_t> DecodeSigned(IntegerKind kind, const base::json::Value& v);
base::Result<uint64_t> DecodeUnsigned(IntegerKind kind, const base::json::Value& v);

template <class T>
constexpr IntegerKind integerKindOf() {
  if constexpr (std::is_same_v<T, int8_t>)
    return IntegerKind::Int8;
  else if constexpr (std::is_same_v<T, uint8_t>)
    return IntegerKind::Uint8;
  else if constexpr (std::is_same_v<T, int16_t>)
    return IntegerKind::Int16;
  else if constexpr (std::is_same_v<T, uint16_t>)
    return IntegerKind::Uint16;
  else if constexpr (std::is_same_v<T, int32_t>)
    return IntegerKind::Int32;
  else if constexpr (std::is_same_v<T, uint32_t>)
    return IntegerKind::Uint32;
  else if constexpr (std::is_same_v<T, int64_t>)
    return IntegerKind::Int64;
  else
    return IntegerKind::Uint64;
}

// DecodeInteger<int8_t>(v); the word-size kinds as DecodeInteger<int64_t, IntegerKind::Int>(v).
template <class T, IntegerKind K = integerKindOf<T>()>
base::Result<T> DecodeInteger(const base::json::Value& v) {
  if constexpr (std::is_signed_v<T>) {
    auto r = DecodeSigned(K, v);
    if (!r) return base::Fail(r.error());
    return static_cast<T>(*r);
  } else {
    auto r = DecodeUnsigned(K, v);
    if (!r) return base::Fail(r.error());
    return static_cast<T>(*r);
  }
}

// Floating point: a number or a string read at the target width (an empty string is 0), null 0,
// true/false 1/0; an array or object fails ("nullableFuzzyFloat32Decoder: not number or string").
base::Result<float> DecodeFloat32(const base::json::Value& v);
base::Result<double> DecodeFloat64(const base::json::Value& v);

// Fills `record` from an object value: each member fills the field whose wire key it equals
// exactly (other members are skipped); null leaves a field absent; nested records, lists and
// maps are read element by element; fields of any type take the value itself. A null value
// fills nothing. The first failure ends the reading (fields read before it keep their values);
// its text is the decoder's text followed by ", error found in field \"<path>\"", the path
// made of wire keys ("body.part_info_list[1].part_number").
base::Error ConvertRecord(const base::json::Value& v, const RecordInfo& info, void* record);

template <class T>
requires IsRecord<T> base::Error Convert(const base::json::Value& v, T& target) {
  return ConvertRecord(v, T::Info(), &target);
}

// Into a shared record: a fresh one is made when the pointer is empty.
template <class T>
requires IsRecord<T> base::Error Convert(const base::json::Value& v, std::shared_ptr<T>& target) {
  if (!target) target = std::make_shared<T>();
  return ConvertRecord(v, T::Info(), target.get());
}

}  // namespace vik
