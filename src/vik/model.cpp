/*
 * Builds the field tables of the record types and tells whether a field holds a value. A table
 * keeps its rows in declared order and adds an index sorted by wire key for matching object
 * members. The presence check casts an untyped slot to the storage type that the row's shape and
 * kind imply, so a row must be used only with a record of its own type.
 */
#include "vik/model.h"

#include <algorithm>
#include <cstring>

#include "vik/model_access.h"

namespace vik {

RecordInfo MakeRecordInfo(const char* name, std::initializer_list<FieldInfo> fields) {
  RecordInfo info{name, std::vector<FieldInfo>(fields), {}};
  info.byKey.resize(info.fields.size());
  for (size_t i = 0; i < info.byKey.size(); ++i) info.byKey[i] = static_cast<uint16_t>(i);
  // Sorts positions, not rows: keys "b", "a" give byKey {1, 0}. Stability keeps rows with equal
  // keys in declared order.
  std::stable_sort(info.byKey.begin(), info.byKey.end(), [&](uint16_t a, uint16_t b) {
    return std::strcmp(info.fields[a].WireKey(), info.fields[b].WireKey()) < 0;
  });
  return info;
}

namespace detail {

bool fieldPresent(const FieldInfo& f, const void* record) {
  const void* slot = fieldSlot(f, record);
  // Shape comes before kind because, for lists and maps, the kind describes the element and not
  // the slot. An empty list still counts as present.
  if (f.shape == Shape::List) {
    if (f.kind == Kind::Record) return f.list->get(slot) != nullptr;
    return visitScalar(f.kind, [&](auto t) {
      using T = typename decltype(t)::type;
      return static_cast<const std::shared_ptr<ScalarList<T>>*>(slot)->get() != nullptr;
    });
  }
  if (f.shape == Shape::Map) {
    return visitScalar(f.kind, [&](auto t) {
      using T = typename decltype(t)::type;
      return static_cast<const std::shared_ptr<ScalarMap<T>>*>(slot)->get() != nullptr;
    });
  }
  switch (f.kind) {
    case Kind::Record:
      return f.record->get(slot) != nullptr;
    case Kind::Bytes:
      return static_cast<const std::shared_ptr<std::string>*>(slot)->get() != nullptr;
    case Kind::Any:
      // Absence is the null value itself, as this slot has no pointer or optional.
      return !static_cast<const base::json::Value*>(slot)->IsNull();
    case Kind::AnyMap:
      return static_cast<const std::shared_ptr<base::json::Object>*>(slot)->get() != nullptr;
    default:
      return visitScalar(f.kind, [&](auto t) {
        using T = typename decltype(t)::type;
        return static_cast<const std::optional<T>*>(slot)->has_value();
      });
  }
}

}  // namespace detail
}  // namespace vik
