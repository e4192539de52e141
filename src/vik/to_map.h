// The two maps every REST request is made from: ToMap (records and maps into one value map keyed
// by wire keys, the request body) and Merge (header maps into one map of header names to texts).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "base/json/value.h"
#include "vik/model.h"
#include "vik/types.h"

namespace vik {

namespace detail {

enum class ArgKind : uint8_t {
  Skip,      // a missing or absent argument: does not count
  Record,    // ptr: the record, info: its table
  Object,    // ptr: base::json::Object
  Value,     // ptr: base::json::Value (not null)
  Headers,   // ptr: StringMap
  JsonText,  // ptr: std::string, JSON text given through an optional text
  Bytes,     // ptr: std::string, JSON text given as bytes
  Texts,     // ptr: std::map<std::string, std::string>
};

struct MapArg {
  ArgKind kind;
  const void* ptr = nullptr;
  const RecordInfo* info = nullptr;
};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
MapArg mapArg(const T& v);

template <class T>
MapArg mapArgOfPointer(const T* p) {
  if (!p) return {ArgKind::Skip};
  return mapArg(*p);
}

template <class T>
MapArg mapArg(const T& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    return {ArgKind::Skip};
  } else if constexpr (IsRecord<T>) {
    return {ArgKind::Record, &v, &T::Info()};
  } else if constexpr (std::is_same_v<T, base::json::Object>) {
    return {ArgKind::Object, &v};
  } else if constexpr (std::is_same_v<T, std::optional<base::json::Object>>) {
    return v ? MapArg{ArgKind::Object, &*v} : MapArg{ArgKind::Skip};
  } else if constexpr (std::is_same_v<T, base::json::Value>) {
    return v.IsNull() ? MapArg{ArgKind::Skip} : MapArg{ArgKind::Value, &v};
  } else if constexpr (std::is_same_v<T, StringMap>) {
    return {ArgKind::Headers, &v};
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    return {ArgKind::Texts, &v};
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return v ? MapArg{ArgKind::JsonText, &*v} : MapArg{ArgKind::Skip};
  } else if constexpr (std::is_same_v<T, std::shared_ptr<std::string>>) {
    return v ? MapArg{ArgKind::Bytes, v.get()} : MapArg{ArgKind::Skip};
  } else if constexpr (IsSharedPtr<T>::value) {
    return mapArgOfPointer(v.get());
  } else if constexpr (std::is_pointer_v<T>) {
    return mapArgOfPointer(v);
  } else {
    static_assert(sizeof(T) == 0, "vik::ToMap / vik::Merge: unsupported argument type");
  }
}

}  // namespace detail

std::optional<base::json::Object> ToMapArgs(std::span<const detail::MapArg> args);
StringMap MergeArgs(std::span<const detail::MapArg> args);

// A record as a value map: its present fields under their wire keys; nested records become
// value maps and lists of records lists of value maps; absent list elements are dropped and a
// list left with no element is left out; maps are copied whole (an absent text in a map stays,
// as null). Never absent: a record with no field set gives an empty map.
base::json::Object StructToMap(const RecordInfo& info, const void* record);

// Merges, left to right (later members replace earlier ones): records and references to them
// (their present fields), value maps (members that are not null), header maps (entries that
// hold a text), and JSON objects given as an optional text or as bytes. Absent arguments (null
// pointers, nullopt, a null Value) do not count; the result is absent when no argument counts.
template <class... A>
std::optional<base::json::Object> ToMap(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return std::nullopt;
  } else {
    const detail::MapArg list[] = {detail::mapArg(args)...};
    return ToMapArgs(list);
  }
}

// Merges header maps, left to right: a header map contributes its entries that hold a text;
// any other argument must be a JSON object of texts (a value map, a map of texts, a record) and
// contributes its non-empty texts. The first argument that is not such an object ends the merge:
// it and every later argument are dropped.
template <class... A>
StringMap Merge(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return {};
  } else {
    const detail::MapArg list[] = {detail::mapArg(args)...};
    return MergeArgs(list);
  }
}

}  // namespace vik
