// Typed fields of log records and their constructors.
//
// A field is a key and a typed value; the empty field (made from an absent error) writes
// nothing. Any() picks the kind from the C++ type; a type of the caller's own is logged as a
// structured value by giving it a free function `base::json::Value ToLogValue(const T&)` that
// argument-dependent lookup finds.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error/error.h"
#include "base/json/value.h"
#include "base/time/time.h"

namespace base::log {

enum class FieldKind : uint8_t {
  Skip,        // writes nothing
  String,      // text
  Int64,       // signed integer
  Uint64,      // unsigned integer
  Bool,        // boolean (in `integer`, 0 or 1)
  Float64,     // floating point
  Float32,     // floating point of 32 bits (written with the shortest text of that width)
  Duration,    // nanoseconds in `integer`
  Time,        // point in time
  Error,       // an error's text
  ByteString,  // bytes written as text
  Stack,       // a call stack as text
  Any,         // a structured value
};

struct Field {
  std::string key;
  FieldKind kind = FieldKind::Skip;
  int64_t integer = 0;
  uint64_t uinteger = 0;
  double number = 0;
  std::string text;
  UnixTime time;
  base::Error error;
  std::shared_ptr<const json::Value> value;
};

Field Skip();
Field String(std::string key, std::string_view value);
Field Int64(std::string key, int64_t value);
Field Uint64(std::string key, uint64_t value);
Field Uint32(std::string key, uint32_t value);
Field Bool(std::string key, bool value);
Field Float64(std::string key, double value);
Field Float32(std::string key, float value);
Field Duration(std::string key, std::chrono::nanoseconds value);
Field Time(std::string key, UnixTime value);
Field ByteString(std::string key, std::string_view bytes);
Field Structured(std::string key, json::Value value);
// The error's text under "error"; an absent error gives the empty field.
Field Error(const base::Error& err);
// The error's text under `key`; an absent error gives the empty field.
Field NamedError(std::string key, const base::Error& err);
// The current call stack, starting `skip` frames above the caller of StackSkip: one entry per
// frame, innermost first, each "function\n\tobject+0xoffset" (the binary carries no line
// tables we could read cheaply, so the object and offset stand in for the file and line).
Field StackSkip(std::string key, int skip);
Field Stack(std::string key);

namespace detail {
template <typename T>
struct isDuration : std::false_type {};
template <typename R, typename P>
struct isDuration<std::chrono::duration<R, P>> : std::true_type {};
template <typename>
inline constexpr bool alwaysFalse = false;
}  // namespace detail

template <typename T>
Field Any(std::string key, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Field>) {
    Field f = v;
    f.key = std::move(key);
    return f;
  } else if constexpr (std::is_same_v<D, bool>) {
    return Bool(std::move(key), v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return String(std::move(key), std::string_view(v));
  } else if constexpr (std::is_enum_v<D>) {
    return Any(std::move(key), static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Int64(std::move(key), static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    return Uint64(std::move(key), static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<D, float>) {
    return Float32(std::move(key), v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return Float64(std::move(key), static_cast<double>(v));
  } else if constexpr (detail::isDuration<D>::value) {
    return Duration(std::move(key), std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (std::is_same_v<D, std::chrono::system_clock::time_point>) {
    return Time(std::move(key), FromSysTime(v));
  } else if constexpr (std::is_same_v<D, UnixTime>) {
    return Time(std::move(key), v);
  } else if constexpr (std::is_same_v<D, base::Error>) {
    return NamedError(std::move(key), v);
  } else if constexpr (std::is_same_v<D, std::vector<uint8_t>>) {
    return ByteString(std::move(key),
                      std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  } else if constexpr (std::is_same_v<D, json::Value>) {
    return Structured(std::move(key), v);
  } else if constexpr (requires { ToLogValue(v); }) {
    return Structured(std::move(key), ToLogValue(v));
  } else {
    static_assert(detail::alwaysFalse<T>, "no log field kind for this type: give it ToLogValue");
  }
}

}  // namespace base::log
