/*
 * Turns records, value maps, header maps and JSON texts into one map: a value map in ToMapArgs,
 * header texts in MergeArgs. The header's templates reduce their arguments to MapArg tags with
 * untyped pointers, and the switches here cast each pointer back by its tag. Records go through
 * StructToMap, which asks fieldValue for each table entry and is called again for nested records.
 * Later entries replace earlier ones in both merges, but ToMapArgs passes over an argument with
 * nothing usable, while MergeArgs stops there.
 */
#include "vik/to_map.h"

#include "base/json/parser.h"
#include "vik/model_access.h"
#include "vik/prettify.h"

namespace vik {

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
using detail::ArgKind;
using detail::ScalarList;
using detail::ScalarMap;
using detail::scalarValue;
using detail::visitScalar;

// The member one field contributes, or nullopt when the field is left out.
std::optional<Value> fieldValue(const FieldInfo& f, const void* record) {
  // The slot is untyped: shape and kind decide the casts below, so a table entry must agree with
  // the member's real type.
  const void* slot = detail::fieldSlot(f, record);
  if (f.shape == Shape::List) {
    Array out;
    if (f.kind == Kind::Record) {
      const RecordInfo& nested = f.nested();
      const void* list = f.list->get(slot);
      if (!list) return std::nullopt;
      const size_t n = f.list->size(list);
      for (size_t i = 0; i < n; ++i) {
        // A null item is dropped, but a record with no field set stays as {}, so null, an empty
        // record and part 2 give two elements.
        if (const void* item = detail::listItem(f, list, i)) {
          out.emplace_back(StructToMap(nested, item));
        }
      }
    } else {
      visitScalar(f.kind, [&](auto t) {
        using T = typename decltype(t)::type;
        const auto& list = *static_cast<const std::shared_ptr<ScalarList<T>>*>(slot);
        // Leaves only the lambda. The list in out stays empty, and the check after this branch
        // turns that into nullopt.
        if (!list) return;
        for (const auto& item : *list) {
          if (item) out.push_back(scalarValue(*item));
        }
      });
    }
    // Covers an empty list and one whose elements were absent: [nullopt, nullopt] is left out,
    // [nullopt, "a"] gives ["a"].
    if (out.empty()) return std::nullopt;
    return Value(std::move(out));
  }
  if (f.shape == Shape::Map) {
    return visitScalar(f.kind, [&](auto t) -> std::optional<Value> {
      using T = typename decltype(t)::type;
      const auto& map = *static_cast<const std::shared_ptr<ScalarMap<T>>*>(slot);
      if (!map) return std::nullopt;
      Object out;
      // Unlike a list, a map keeps an entry without a value, as null, and an empty map is still
      // written.
      for (const auto& [k, v] : *map) out.emplace(k, v ? scalarValue(*v) : Value());
      return Value(std::move(out));
    });
  }
  switch (f.kind) {
    case Kind::Record: {
      const void* r = f.record->get(slot);
      if (!r) return std::nullopt;
      return Value(StructToMap(f.nested(), r));
    }
    case Kind::Bytes: {
      // Bytes are a list of byte values like any other list.
      const auto& bytes = *static_cast<const std::shared_ptr<std::string>*>(slot);
      if (!bytes || bytes->empty()) return std::nullopt;
      Array out;
      out.reserve(bytes->size());
      // Reading through unsigned char keeps high bytes in range: 0xFF becomes 255, where a signed
      // char would widen to a huge uint64_t.
      for (unsigned char c : *bytes) out.emplace_back(static_cast<uint64_t>(c));
      return Value(std::move(out));
    }
    case Kind::Any: {
      const auto& v = *static_cast<const Value*>(slot);
      if (v.IsNull()) return std::nullopt;
      return v;
    }
    case Kind::AnyMap: {
      const auto& map = *static_cast<const std::shared_ptr<Object>*>(slot);
      if (!map) return std::nullopt;
      return Value(*map);
    }
    default:
      return visitScalar(f.kind, [&](auto t) -> std::optional<Value> {
        using T = typename decltype(t)::type;
        const auto& v = *static_cast<const std::optional<T>*>(slot);
        // Presence decides, not the value, so a set 0, false or empty text is written.
        if (!v) return std::nullopt;
        return scalarValue(*v);
      });
  }
}

// Filters the top level only: a null inside a nested object or list is copied with its parent. A
// null member does not erase an earlier value in out.
void copyPresent(Object& out, const Object& from) {
  for (const auto& [k, v] : from) {
    if (!v.IsNull()) out.insert_or_assign(k, v);
  }
}

// JSON object text: the members that are not null; when every member is a text or null, also
// the null members (as absent values).
void copyJsonText(Object& out, const std::string& text, bool secondReading) {
  auto parsed = base::json::Parse(text);
  if (!parsed || !parsed->IsObject()) return;
  const Object& obj = parsed->object();
  copyPresent(out, obj);
  if (!secondReading) return;
  for (const auto& [k, v] : obj) {
    // One member of another type calls off the second pass: {"a":null,"b":1} adds just b, while
    // {"a":null,"b":""} adds both.
    if (!v.IsNull() && !v.IsString()) return;
  }
  for (const auto& [k, v] : obj) {
    // Here a null does replace a value that an earlier argument left under the same key.
    if (v.IsNull()) out.insert_or_assign(k, Value());
  }
}

// A value of Merge's second kind as an object of texts; nullopt when it is not one.
std::optional<StringMap> textsOf(const Object& obj) {
  StringMap out;
  for (const auto& [k, v] : obj) {
    if (v.IsNull()) continue;  // reads as the empty text, which is dropped
    // Gives up the whole object, texts already gathered included: {"b":"2","n":5} contributes
    // nothing.
    if (!v.IsString()) return std::nullopt;
    if (!v.text().empty()) out.insert_or_assign(k, v.text());
  }
  return out;
}

}  // namespace

Object StructToMap(const RecordInfo& info, const void* record) {
  Object out;
  for (const FieldInfo& f : info.fields) {
    if (auto v = fieldValue(f, record)) out.insert_or_assign(f.WireKey(), std::move(*v));
  }
  return out;
}

std::optional<Object> ToMapArgs(std::span<const detail::MapArg> args) {
  Object out;
  // Separates "no argument counted", which gives nullopt, from "arguments counted but added
  // nothing", which gives an empty map.
  bool counted = false;
  for (const detail::MapArg& a : args) {
    switch (a.kind) {
      case ArgKind::Skip:
        // Goes straight to the next argument. The other cases use break, which leaves only the
        // switch and so reaches counted = true.
        continue;
      case ArgKind::Record:
        copyPresent(out, StructToMap(*a.info, a.ptr));
        break;
      case ArgKind::Object:
        copyPresent(out, *static_cast<const Object*>(a.ptr));
        break;
      case ArgKind::Value: {
        const auto& v = *static_cast<const Value*>(a.ptr);
        if (v.IsObject()) copyPresent(out, v.object());
        break;
      }
      case ArgKind::Headers:
        for (const auto& [k, v] : *static_cast<const StringMap*>(a.ptr)) {
          if (v) out.insert_or_assign(k, Value(*v));
        }
        break;
      case ArgKind::Texts:
        for (const auto& [k, v] : *static_cast<const std::map<std::string, std::string>*>(a.ptr)) {
          out.insert_or_assign(k, Value(v));
        }
        break;
      case ArgKind::JsonText:
        copyJsonText(out, *static_cast<const std::string*>(a.ptr), true);
        break;
      case ArgKind::Bytes:
        copyJsonText(out, *static_cast<const std::string*>(a.ptr), false);
        break;
    }
    counted = true;
  }
  if (!counted) return std::nullopt;
  return out;
}

StringMap MergeArgs(std::span<const detail::MapArg> args) {
  StringMap out;
  for (const detail::MapArg& a : args) {
    std::optional<StringMap> texts;
    switch (a.kind) {
      case ArgKind::Skip:
        continue;  // null reads as an empty object
      case ArgKind::Headers:
        for (const auto& [k, v] : *static_cast<const StringMap*>(a.ptr)) {
          // An empty text is copied and can replace an earlier one, unlike in the other kinds,
          // where empty texts are dropped.
          if (v) out.insert_or_assign(k, v);
        }
        continue;
      case ArgKind::Object:
        texts = textsOf(*static_cast<const Object*>(a.ptr));
        break;
      case ArgKind::Value: {
        const auto& v = *static_cast<const Value*>(a.ptr);
        if (v.IsObject()) texts = textsOf(v.object());
        break;
      }
      case ArgKind::Texts: {
        // Set before the loop so that an empty map counts as an object with nothing to add and
        // does not end the merge.
        texts.emplace();
        for (const auto& [k, v] : *static_cast<const std::map<std::string, std::string>*>(a.ptr)) {
          if (!v.empty()) texts->insert_or_assign(k, v);
        }
        break;
      }
      case ArgKind::Record: {
        // Its JSON form, read back as an object of texts.
        auto json = RecordJSON(*a.info, a.ptr);
        // With texts still unset, the check after the switch ends the merge, as it does for a
        // record holding a number.
        if (!json) break;
        auto parsed = base::json::Parse(*json);
        if (parsed && parsed->IsObject()) texts = textsOf(parsed->object());
        break;
      }
      case ArgKind::JsonText:
      case ArgKind::Bytes:
        break;  // a JSON string, not an object
    }
    // Keeps what was merged so far: {a:"1"}, then {b:"2", n:5}, then {c:"3"} gives only a.
    if (!texts) return out;
    for (auto& [k, v] : *texts) out.insert_or_assign(k, std::move(v));
  }
  return out;
}

}  // namespace vik
