// The JSON reading and writing that the generated log-service records share: one overload of
// WriteJSON, ReadJSON and IsEmptyJSON per member type, so that a generated record calls the
// same three names for every member whatever its type.
//
// Reading is lenient, as the service's replies need: a key is matched exactly first, then
// without regard to letter case; null leaves a scalar as it is and empties a list, a map or an
// optional record; a null element of a list of optional records is left out, so that callers
// never meet an empty pointer; a value of the wrong kind is an error naming the record and key,
// and the rest of the record is still read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/parser.h"
#include "base/json/value.h"
#include "base/json/writer.h"

namespace logservicesdk {

// The member `key` of object `j`: the exact key, else the first whose letters match without
// regard to case; nullptr when there is none.
const base::json::Value* MemberJSON(const base::json::Value& j, std::string_view key);
// "json: cannot unmarshal <kind> into <where> of type <type>".
base::Error MismatchJSON(const base::json::Value& j, std::string_view where, std::string_view type);
inline void KeepFirst(base::Error& first, base::Error err) {
  if (err && !first) first = std::move(err);
}

void WriteJSON(base::json::Writer& w, const std::string& v);
void WriteJSON(base::json::Writer& w, bool v);
void WriteJSON(base::json::Writer& w, int32_t v);
void WriteJSON(base::json::Writer& w, uint32_t v);
void WriteJSON(base::json::Writer& w, int64_t v);
void WriteJSON(base::json::Writer& w, double v);
void WriteJSON(base::json::Writer& w, const base::json::Value& v);
void WriteJSON(base::json::Writer& w, const std::map<std::string, std::string>& v);
void WriteJSON(base::json::Writer& w, const base::json::Object& v);

base::Error ReadJSON(const base::json::Value& j, std::string& v, std::string_view where);
base::Error ReadJSON(const base::json::Value& j, bool& v, std::string_view where);
base::Error ReadJSON(const base::json::Value& j, int32_t& v, std::string_view where);
base::Error ReadJSON(const base::json::Value& j, uint32_t& v, std::string_view where);
base::Error ReadJSON(const base::json::Value& j, int64_t& v, std::string_view where);
base::Error ReadJSON(const base::json::Value& j, double& v, std::string_view where);
base::Error ReadJSON(const base::json::Value& j, base::json::Value& v, std::string_view where);
base::Error ReadJSON(const base::json::Value& j, std::map<std::string, std::string>& v,
                     std::string_view where);
base::Error ReadJSON(const base::json::Value& j, base::json::Object& v, std::string_view where);

inline bool IsEmptyJSON(const std::string& v) { return v.empty(); }
inline bool IsEmptyJSON(bool v) { return !v; }
inline bool IsEmptyJSON(int32_t v) { return v == 0; }
inline bool IsEmptyJSON(uint32_t v) { return v == 0; }
inline bool IsEmptyJSON(int64_t v) { return v == 0; }
inline bool IsEmptyJSON(double v) { return v == 0; }
inline bool IsEmptyJSON(const base::json::Value& v) { return v.IsNull(); }
inline bool IsEmptyJSON(const std::map<std::string, std::string>& v) { return v.empty(); }
inline bool IsEmptyJSON(const base::json::Object& v) { return v.empty(); }
template <typename T>
bool IsEmptyJSON(const std::vector<T>& v) {
  return v.empty();
}
template <typename T>
bool IsEmptyJSON(const std::shared_ptr<T>& v) {
  return !v;
}
template <typename T>
bool IsEmptyJSON(const std::map<std::string, T>& v) {
  return v.empty();
}

// A list as an array, [] when empty. A record member that holds nothing is written as null by
// the record's own writer; this form serves the texts that must be an array (a heartbeat's
// shards, the lists of a tag query).
template <typename T>
void WriteJSON(base::json::Writer& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& e : v) WriteJSON(w, e);
  w.EndArray();
}
template <typename T>
void WriteJSON(base::json::Writer& w, const std::shared_ptr<T>& v) {
  if (v) {
    WriteJSON(w, *v);
  } else {
    w.Null();
  }
}

// Maps of records: keys written in ascending byte order.
template <typename T>
void WriteJSON(base::json::Writer& w, const std::map<std::string, T>& v) {
  w.BeginObject();
  for (const auto& [key, value] : v) {
    w.Key(key);
    WriteJSON(w, value);
  }
  w.EndObject();
}

template <typename T>
base::Error ReadJSON(const base::json::Value& j, std::shared_ptr<T>& v, std::string_view where) {
  if (j.IsNull()) {
    v.reset();
    return {};
  }
  auto p = std::make_shared<T>();
  base::Error err = ReadJSON(j, *p, where);
  v = std::move(p);
  return err;
}
template <typename T>
base::Error ReadJSON(const base::json::Value& j, std::vector<T>& v, std::string_view where) {
  v.clear();
  if (j.IsNull()) return {};
  if (!j.IsArray()) return MismatchJSON(j, where, "list");
  base::Error first;
  for (const auto& e : j.array()) {
    T item{};
    KeepFirst(first, ReadJSON(e, item, where));
    v.push_back(std::move(item));
  }
  return first;
}
template <typename T>
base::Error ReadJSON(const base::json::Value& j, std::vector<std::shared_ptr<T>>& v,
                     std::string_view where) {
  v.clear();
  if (j.IsNull()) return {};
  if (!j.IsArray()) return MismatchJSON(j, where, "list");
  base::Error first;
  for (const auto& e : j.array()) {
    if (e.IsNull()) continue;
    auto item = std::make_shared<T>();
    KeepFirst(first, ReadJSON(e, *item, where));
    v.push_back(std::move(item));
  }
  return first;
}

template <typename T>
inline constexpr bool kOptionalJSON = false;
template <typename T>
inline constexpr bool kOptionalJSON<std::shared_ptr<T>> = true;

// A map of records; in a map of optional records a null member is left out, as in lists.
template <typename T>
base::Error ReadJSON(const base::json::Value& j, std::map<std::string, T>& v,
                     std::string_view where) {
  v.clear();
  if (j.IsNull()) return {};
  if (!j.IsObject()) return MismatchJSON(j, where, "map");
  base::Error first;
  for (const auto& [key, e] : j.object()) {
    if (kOptionalJSON<T> && e.IsNull()) continue;
    T item{};
    KeepFirst(first, ReadJSON(e, item, where));
    v.emplace(key, std::move(item));
  }
  return first;
}

// The whole-text forms behind each record's Marshal and Unmarshal.
template <typename T>
base::Result<std::string> MarshalJSON(const T& v) {
  base::json::Writer w;
  WriteJSON(w, v);
  if (w.error()) return base::Fail(w.error());
  return w.Take();
}
template <typename T>
base::Error UnmarshalJSON(std::string_view text, T& v, std::string_view name) {
  auto j = base::json::Parse(text);
  if (!j) return j.error();
  return ReadJSON(*j, v, name);
}

}  // namespace logservicesdk
