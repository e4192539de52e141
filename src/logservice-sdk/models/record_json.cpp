/*
 * Reads and writes the JSON forms of texts, flags, numbers, raw values and string-keyed maps, and
 * finds members by key. Failures are returned as errors built by MismatchJSON. A scalar is
 * assigned only after its value has passed the checks, so a failed read leaves the earlier value
 * in place, whereas the map readers clear their target first.
 */
#include "logservice-sdk/models/record_json.h"

#include <limits>

#include "base/text/text.h"

namespace logservicesdk {

namespace {

std::string_view kindName(const base::json::Value& j) {
  switch (j.kind()) {
    case base::json::Kind::Null:
      return "null";
    case base::json::Kind::Bool:
      return "bool";
    case base::json::Kind::Number:
      return "number";
    case base::json::Kind::String:
      return "string";
    case base::json::Kind::Array:
      return "array";
    case base::json::Kind::Object:
      return "object";
  }
  // Reached only if kind() yields something outside the listed enumerators.
  return "value";
}

// Fetches the number at 64 bits and narrows it only after a range check, so 3000000000 read into
// an int32_t is a mismatch, not a wrapped negative.
template <typename Int>
base::Error readInteger(const base::json::Value& j, Int& v, std::string_view where,
                        std::string_view type) {
  if (j.IsNull()) return {};
  if (!j.IsNumber()) return MismatchJSON(j, where, type);
  if constexpr (std::is_signed_v<Int>) {
    auto n = j.AsInt64();
    // The empty result must be tested first, since the comparisons dereference it.
    if (!n || *n < std::numeric_limits<Int>::min() || *n > std::numeric_limits<Int>::max()) {
      return MismatchJSON(j, where, type);
    }
    v = static_cast<Int>(*n);
  } else {
    auto n = j.AsUint64();
    if (!n || *n > std::numeric_limits<Int>::max()) return MismatchJSON(j, where, type);
    v = static_cast<Int>(*n);
  }
  return {};
}

}  // namespace

// The exact search runs over the whole object before case is ignored: in {"Name":1,"name":2} the
// key "name" finds 2, although "Name" also matches. The result points into j, so j must outlive
// it.
const base::json::Value* MemberJSON(const base::json::Value& j, std::string_view key) {
  if (const auto* m = j.Find(key)) return m;
  for (const auto& [k, value] : j.object()) {
    if (base::text::EqualFold(k, key)) return &value;
  }
  return nullptr;
}

base::Error MismatchJSON(const base::json::Value& j, std::string_view where,
                         std::string_view type) {
  std::string what(kindName(j));
  // Numbers are quoted in the message, as in "number 3000000000", because the kind alone would not
  // explain a range failure.
  if (j.IsNumber()) what = "number " + j.text();
  return base::Errorf("json: cannot unmarshal {} into {} of type {}", what, where, type);
}

void WriteJSON(base::json::Writer& w, const std::string& v) { w.String(v); }
void WriteJSON(base::json::Writer& w, bool v) { w.Bool(v); }
void WriteJSON(base::json::Writer& w, int32_t v) { w.Int(v); }
void WriteJSON(base::json::Writer& w, uint32_t v) { w.Uint(v); }
void WriteJSON(base::json::Writer& w, int64_t v) { w.Int(v); }
void WriteJSON(base::json::Writer& w, double v) { w.Double(v); }
void WriteJSON(base::json::Writer& w, const base::json::Value& v) { w.Write(v); }
// std::map iterates by key, so equal maps give identical text whatever their insertion order.
void WriteJSON(base::json::Writer& w, const std::map<std::string, std::string>& v) {
  w.BeginObject();
  for (const auto& [key, value] : v) {
    w.Key(key);
    w.String(value);
  }
  w.EndObject();
}
void WriteJSON(base::json::Writer& w, const base::json::Object& v) {
  w.BeginObject();
  for (const auto& [key, value] : v) {
    w.Key(key);
    w.Write(value);
  }
  w.EndObject();
}

base::Error ReadJSON(const base::json::Value& j, std::string& v, std::string_view where) {
  if (j.IsNull()) return {};
  if (!j.IsString()) return MismatchJSON(j, where, "string");
  v = j.text();
  return {};
}
base::Error ReadJSON(const base::json::Value& j, bool& v, std::string_view where) {
  if (j.IsNull()) return {};
  if (!j.IsBool()) return MismatchJSON(j, where, "bool");
  v = j.AsBool();
  return {};
}
base::Error ReadJSON(const base::json::Value& j, int32_t& v, std::string_view where) {
  return readInteger(j, v, where, "int32");
}
base::Error ReadJSON(const base::json::Value& j, uint32_t& v, std::string_view where) {
  return readInteger(j, v, where, "uint32");
}
base::Error ReadJSON(const base::json::Value& j, int64_t& v, std::string_view where) {
  return readInteger(j, v, where, "int64");
}
base::Error ReadJSON(const base::json::Value& j, double& v, std::string_view where) {
  if (j.IsNull()) return {};
  // A wrong kind and a number without a double form both end up as nullopt and share one error.
  auto d = j.IsNumber() ? j.AsDouble() : std::nullopt;
  if (!d) return MismatchJSON(j, where, "float64");
  v = *d;
  return {};
}
// Null is stored like any other value here, and nothing can fail, so the location goes unused.
base::Error ReadJSON(const base::json::Value& j, base::json::Value& v, std::string_view) {
  v = j;
  return {};
}
base::Error ReadJSON(const base::json::Value& j, std::map<std::string, std::string>& v,
                     std::string_view where) {
  v.clear();
  if (j.IsNull()) return {};
  if (!j.IsObject()) return MismatchJSON(j, where, "map[string]string");
  base::Error first;
  // A bad member does not stop the loop: {"a":1,"b":"x"} yields an empty text for a, "x" for b,
  // and the error for a. A null member becomes an empty text without an error.
  for (const auto& [key, value] : j.object()) {
    std::string text;
    KeepFirst(first, ReadJSON(value, text, where));
    v.emplace(key, std::move(text));
  }
  return first;
}
base::Error ReadJSON(const base::json::Value& j, base::json::Object& v, std::string_view where) {
  // Cleared before the checks, so null or a mismatch leaves no old entries behind. Member values
  // are taken as they are, whatever their kind.
  v.clear();
  if (j.IsNull()) return {};
  if (!j.IsObject()) return MismatchJSON(j, where, "map[string]any");
  v = j.object();
  return {};
}

}  // namespace logservicesdk
