// The reflection model of the REST records: one static table of fields per record type, which
// the generic record functions (text form, ToMap, Validate, Convert) walk.
//
// A record is a plain struct whose fields are all optional, stored as:
//   text, integer, boolean, float    std::optional<T>  (std::string, int8_t..uint64_t, bool,
//                                                       float, double)
//   record X                         std::shared_ptr<X>
//   list of scalars                  std::shared_ptr<std::vector<std::optional<T>>>
//   list of records                  std::shared_ptr<std::vector<std::shared_ptr<X>>>
//   map of text to scalar            std::shared_ptr<std::map<std::string, std::optional<T>>>
//                                    (vik::StringMap for text)
//   map of text to any value         std::shared_ptr<base::json::Object>
//   any value                        base::json::Value (null = absent)
//   bytes                            std::shared_ptr<std::string>
// Lists, maps and nested records sit behind shared pointers so that a setter can share the
// caller's object, as the records' contract asks.
//
// Each record type exposes its table through a static Info(), defined in a .cpp file:
//
//   struct CreateFileRequest {
//     std::shared_ptr<vik::StringMap> Httpheaders;
//     std::optional<std::string> DriveId;
//     VIK_RECORD(CreateFileRequest)
//     CreateFileRequest& SetDriveId(std::string v) { DriveId = std::move(v); return *this; }
//   };
//
//   const vik::RecordInfo& CreateFileRequest::Info() {
//     static const vik::RecordInfo info = vik::MakeRecordInfo(
//         "CreateFileRequest",
//         {vik::Field<&CreateFileRequest::Httpheaders>("Httpheaders", "httpheaders"),
//          vik::Field<&CreateFileRequest::DriveId>("DriveId", "drive_id",
//                                                  {.pattern = "[0-9]+"})});
//     return info;
//   }
//
// The kind of a field and the table of a nested record are deduced from the member's type.
// Per field only one tiny accessor is instantiated, and per record type nested somewhere its
// shared-pointer operations; everything else lives in .cpp files that walk the tables, so
// hundreds of records stay cheap to compile. Setters should name their argument types plainly
// (std::string, int64_t, the shared pointer type): type computations per setter, such as an
// alias over decltype of the member, multiply a header's parse time.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json/value.h"
#include "vik/types.h"

namespace vik {

struct RecordInfo;
struct RecordOps;
struct ListOps;

// What one value of a field is. For lists and maps it is the element's kind.
enum class Kind : uint8_t {
  String,
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float32,
  Float64,
  Record,  // std::shared_ptr<X>
  Bytes,   // std::shared_ptr<std::string>
  Any,     // base::json::Value
  AnyMap,  // std::shared_ptr<base::json::Object>
};

// How the field holds its values.
enum class Shape : uint8_t { Single, List, Map };

// The validation keys of a field and whether its value may be shown. Designated initializers
// must follow this order: {.require = true, .pattern = "...", .maxLength = 50, .minLength = 4}.
struct FieldTags {
  bool require = false;
  const char* pattern = nullptr;  // as the table carries it, without anchors
  std::optional<int64_t> maxLength = std::nullopt;
  std::optional<int64_t> minLength = std::nullopt;
  std::optional<double> maximum = std::nullopt;
  std::optional<double> minimum = std::nullopt;
  std::optional<int64_t> maxItems = std::nullopt;
  std::optional<int64_t> minItems = std::nullopt;
  // The value must never be printed: the text form leaves the field out.
  bool secret = false;
};

struct FieldInfo {
  const char* name;  // the field's declared name (`PartNumber`)
  const char* key;   // the wire key ("part_number"); nullptr for a field without one
  Kind kind;
  Shape shape;
  FieldTags tags;
  // The member inside a record of the owning type.
  void* (*access)(void* record);
  // For Kind::Record: the nested record's table, the operations on its std::shared_ptr slots
  // (the field itself, or the elements of a list), and for a list the list's operations.
  const RecordInfo& (*nested)();
  const RecordOps* record;
  const ListOps* list;

  // The key a field is written and read under: the wire key, or the field name without one.
  const char* WireKey() const { return key ? key : name; }
};

// Type-erased operations on a std::shared_ptr<X> slot, for one record type X.
struct RecordOps {
  // The record, nullptr when absent.
  void* (*get)(const void* slot);
  // Sets a fresh record and returns it.
  void* (*make)(void* slot);
  void (*reset)(void* slot);
};

// Type-erased operations on a std::shared_ptr<std::vector<std::shared_ptr<X>>> slot.
struct ListOps {
  // The vector, nullptr when absent.
  void* (*get)(const void* slot);
  // Sets a fresh vector of `n` absent elements and returns it.
  void* (*make)(void* slot, size_t n);
  void (*reset)(void* slot);
  size_t (*size)(const void* list);
  // The element slot (a std::shared_ptr<X>*) at `i`.
  void* (*at)(const void* list, size_t i);
};

struct RecordInfo {
  const char* name;
  std::vector<FieldInfo> fields;  // in the record's order
  // Indexes into `fields`, sorted by wire key (byte order), for matching object members.
  std::vector<uint16_t> byKey;
};

// The table of one record type. Only the fields' rows are typed: a record type's shared-pointer
// operations are instantiated only where the type is nested in another record.
RecordInfo MakeRecordInfo(const char* name, std::initializer_list<FieldInfo> fields);

// A record type: a class with the static table.
template <class T>
concept IsRecord = requires {
  { T::Info() } -> std::same_as<const RecordInfo&>;
};

namespace detail {

template <class X>
struct RecordOpsOf {
  using Ptr = std::shared_ptr<X>;
  static void* get(const void* slot) { return static_cast<const Ptr*>(slot)->get(); }
  // Plain new rather than make_shared: fewer instantiations per record type.
  static void* make(void* slot) {
    auto& p = *static_cast<Ptr*>(slot);
    p.reset(new X());
    return p.get();
  }
  static void reset(void* slot) { static_cast<Ptr*>(slot)->reset(); }
  static constexpr RecordOps ops{&get, &make, &reset};
};

template <class X>
struct ListOpsOf {
  using List = std::vector<std::shared_ptr<X>>;
  using ListPtr = std::shared_ptr<List>;
  static void* get(const void* slot) { return static_cast<const ListPtr*>(slot)->get(); }
  static void* make(void* slot, size_t n) {
    auto& p = *static_cast<ListPtr*>(slot);
    p.reset(new List(n));
    return p.get();
  }
  static void reset(void* slot) { static_cast<ListPtr*>(slot)->reset(); }
  static size_t size(const void* list) { return static_cast<const List*>(list)->size(); }
  static void* at(const void* list, size_t i) {
    return const_cast<std::shared_ptr<X>*>(&(*static_cast<const List*>(list))[i]);
  }
  static constexpr ListOps ops{&get, &make, &reset, &size, &at};
};

template <class T>
struct ScalarKind;
template <>
struct ScalarKind<std::string> {
  static constexpr Kind value = Kind::String;
};
template <>
struct ScalarKind<bool> {
  static constexpr Kind value = Kind::Bool;
};
template <>
struct ScalarKind<int8_t> {
  static constexpr Kind value = Kind::Int8;
};
template <>
struct ScalarKind<int16_t> {
  static constexpr Kind value = Kind::Int16;
};
template <>
struct ScalarKind<int32_t> {
  static constexpr Kind value = Kind::Int32;
};
template <>
struct ScalarKind<int64_t> {
  static constexpr Kind value = Kind::Int64;
};
template <>
struct ScalarKind<uint8_t> {
  static constexpr Kind value = Kind::Uint8;
};
template <>
struct ScalarKind<uint16_t> {
  static constexpr Kind value = Kind::Uint16;
};
template <>
struct ScalarKind<uint32_t> {
  static constexpr Kind value = Kind::Uint32;
};
template <>
struct ScalarKind<uint64_t> {
  static constexpr Kind value = Kind::Uint64;
};
template <>
struct ScalarKind<float> {
  static constexpr Kind value = Kind::Float32;
};
template <>
struct ScalarKind<double> {
  static constexpr Kind value = Kind::Float64;
};

template <class M>
struct FieldTraits {
  static_assert(sizeof(M) == 0, "vik::Field: unsupported member type for a record field");
};
template <class T>
struct FieldTraits<std::optional<T>> {
  static constexpr Kind kind = ScalarKind<T>::value;
  static constexpr Shape shape = Shape::Single;
  static constexpr const RecordInfo& (*nested)() = nullptr;
  static constexpr const RecordOps* record = nullptr;
  static constexpr const ListOps* list = nullptr;
};
template <class X>
requires IsRecord<X>
struct FieldTraits<std::shared_ptr<X>> {
  static constexpr Kind kind = Kind::Record;
  static constexpr Shape shape = Shape::Single;
  static constexpr const RecordInfo& (*nested)() = &X::Info;
  static constexpr const RecordOps* record = &RecordOpsOf<X>::ops;
  static constexpr const ListOps* list = nullptr;
};
template <>
struct FieldTraits<std::shared_ptr<std::string>> {
  static constexpr Kind kind = Kind::Bytes;
  static constexpr Shape shape = Shape::Single;
  static constexpr const RecordInfo& (*nested)() = nullptr;
  static constexpr const RecordOps* record = nullptr;
  static constexpr const ListOps* list = nullptr;
};
template <>
struct FieldTraits<std::shared_ptr<base::json::Object>> {
  static constexpr Kind kind = Kind::AnyMap;
  static constexpr Shape shape = Shape::Single;
  static constexpr const RecordInfo& (*nested)() = nullptr;
  static constexpr const RecordOps* record = nullptr;
  static constexpr const ListOps* list = nullptr;
};
template <>
struct FieldTraits<base::json::Value> {
  static constexpr Kind kind = Kind::Any;
  static constexpr Shape shape = Shape::Single;
  static constexpr const RecordInfo& (*nested)() = nullptr;
  static constexpr const RecordOps* record = nullptr;
  static constexpr const ListOps* list = nullptr;
};
template <class T>
struct FieldTraits<std::shared_ptr<std::vector<std::optional<T>>>> {
  static constexpr Kind kind = ScalarKind<T>::value;
  static constexpr Shape shape = Shape::List;
  static constexpr const RecordInfo& (*nested)() = nullptr;
  static constexpr const RecordOps* record = nullptr;
  static constexpr const ListOps* list = nullptr;
};
template <class X>
requires IsRecord<X>
struct FieldTraits<std::shared_ptr<std::vector<std::shared_ptr<X>>>> {
  static constexpr Kind kind = Kind::Record;
  static constexpr Shape shape = Shape::List;
  static constexpr const RecordInfo& (*nested)() = &X::Info;
  static constexpr const RecordOps* record = &RecordOpsOf<X>::ops;
  static constexpr const ListOps* list = &ListOpsOf<X>::ops;
};
template <class T>
struct FieldTraits<std::shared_ptr<std::map<std::string, std::optional<T>>>> {
  static constexpr Kind kind = ScalarKind<T>::value;
  static constexpr Shape shape = Shape::Map;
  static constexpr const RecordInfo& (*nested)() = nullptr;
  static constexpr const RecordOps* record = nullptr;
  static constexpr const ListOps* list = nullptr;
};

template <class P>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Class = C;
  using Type = M;
};

template <auto P>
void* accessMember(void* record) {
  using C = typename MemberOf<decltype(P)>::Class;
  return &(static_cast<C*>(record)->*P);
}

}  // namespace detail

// One row of a record's table, from a pointer to the member.
template <auto P>
FieldInfo Field(const char* name, const char* key, FieldTags tags = {}) {
  using Traits = detail::FieldTraits<typename detail::MemberOf<decltype(P)>::Type>;
  return FieldInfo{name,           key,
                   Traits::kind,   Traits::shape,
                   tags,           &detail::accessMember<P>,
                   Traits::nested, Traits::record,
                   Traits::list};
}

// The record's text form: indented JSON in field order (see Prettify).
std::string RecordString(const RecordInfo& info, const void* record);

template <class T>
requires IsRecord<T> std::string String(const T& record) {
  return RecordString(T::Info(), &record);
}

}  // namespace vik

// The members every record declares: its table and its text forms.
#define VIK_RECORD(T)                                                      \
  static const ::vik::RecordInfo& Info();                                  \
  std::string String() const { return ::vik::RecordString(Info(), this); } \
  std::string GoString() const { return String(); }
