// Inside the record functions: reaching a field's storage from its table row. Only the .cpp files
// of the runtime include this; the storage types are the ones model.h lists.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json/value.h"
#include "vik/model.h"

namespace vik::detail {

inline bool isScalar(Kind k) { return k <= Kind::Float64; }

// Calls f(std::type_identity<T>{}) with the C++ type of a scalar kind.
template <class F>
decltype(auto) visitScalar(Kind k, F&& f) {
  switch (k) {
    case Kind::String:
      return f(std::type_identity<std::string>{});
    case Kind::Bool:
      return f(std::type_identity<bool>{});
    case Kind::Int8:
      return f(std::type_identity<int8_t>{});
    case Kind::Int16:
      return f(std::type_identity<int16_t>{});
    case Kind::Int32:
      return f(std::type_identity<int32_t>{});
    case Kind::Int64:
      return f(std::type_identity<int64_t>{});
    case Kind::Uint8:
      return f(std::type_identity<uint8_t>{});
    case Kind::Uint16:
      return f(std::type_identity<uint16_t>{});
    case Kind::Uint32:
      return f(std::type_identity<uint32_t>{});
    case Kind::Uint64:
      return f(std::type_identity<uint64_t>{});
    case Kind::Float32:
      return f(std::type_identity<float>{});
    default:
      return f(std::type_identity<double>{});
  }
}

template <class T>
using ScalarList = std::vector<std::optional<T>>;
template <class T>
using ScalarMap = std::map<std::string, std::optional<T>>;

inline void* fieldSlot(const FieldInfo& f, const void* record) {
  return f.access(const_cast<void*>(record));
}

// A scalar as a JSON value (integers keep their C++ kind, float32 its width).
template <class T>
base::json::Value scalarValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
    return base::json::Value(v);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return base::json::Value(v);
  } else if constexpr (std::is_signed_v<T>) {
    return base::json::Value(static_cast<int64_t>(v));
  } else {
    return base::json::Value(static_cast<uint64_t>(v));
  }
}

// The record at element `i` of a list-of-records field's vector; nullptr when absent.
inline const void* listItem(const FieldInfo& f, const void* list, size_t i) {
  return f.record->get(f.list->at(list, i));
}

// Whether the field holds a value at all (the `require` sense: an empty list or map counts).
bool fieldPresent(const FieldInfo& f, const void* record);

}  // namespace vik::detail
