// The body functions every generated operation uses: writing the request body, reading the reply
// body as JSON, text or bytes, taking it as a map, and the small helpers on optional values; and
// the default user agent of every REST call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/value.h"
#include "vik/model.h"
#include "vik/prettify.h"
#include "vik/to_map.h"
#include "vik/types.h"
#include "vik/validate.h"

namespace vikutils::service {

// ToJSONString: texts are returned unchanged (an absent text stays absent), bytes become text,
// a stream is read to its end (absent on a read failure); any other value is written as compact
// JSON with sorted map keys, records in field order under their wire keys, and <, >, & as
// unicode escapes; absent values give "null"; a value that cannot be written gives absent.
std::optional<std::string> ToJSONString(const std::optional<std::string>& text);
std::optional<std::string> ToJSONString(const std::string& text);
std::optional<std::string> ToJSONString(const char* text);
std::optional<std::string> ToJSONString(const std::shared_ptr<std::string>& bytes);
std::optional<std::string> ToJSONString(vik::Reader& stream);
std::optional<std::string> ToJSONString(const std::shared_ptr<vik::Reader>& stream);
std::optional<std::string> ToJSONString(const base::json::Value& value);
std::optional<std::string> ToJSONString(const base::json::Object& map);
std::optional<std::string> ToJSONString(const std::optional<base::json::Object>& map);
std::optional<std::string> ToJSONString(const vik::StringMap& map);
template <class T>
requires vik::IsRecord<T> std::optional<std::string> ToJSONString(const T& record) {
  auto json = vik::RecordJSON(T::Info(), &record);
  if (!json) return std::nullopt;
  return std::move(*json);
}
template <class T>
requires vik::IsRecord<T> std::optional<std::string> ToJSONString(
    const std::shared_ptr<T>& record) {
  if (!record) return std::string("null");
  return ToJSONString(*record);
}

// Reads the stream to its end and decodes its first JSON value (numbers kept as their exact
// text; anything after the first value is ignored). An empty stream gives a null value and no
// error. On a read failure the stream is left open; otherwise it is closed.
base::Result<base::json::Value> ReadAsJSON(vik::Reader& body);
// Read the stream to its end; on a read failure the stream is left open, otherwise closed.
base::Result<std::string> ReadAsString(vik::Reader& body);
base::Result<std::string> ReadAsBytes(vik::Reader& body);

// A map value as a map; anything else fails with "%v is not a map[string]interface{}", the value
// in its default text form (<nil> for an absent value, [a b] for a list, map[k:v] for a map).
base::Result<base::json::Object> AssertAsMap(const base::json::Value& value);

// True for an absent reference.
template <class T>
bool IsUnset(const std::shared_ptr<T>& p) {
  return !p;
}
template <class T>
bool IsUnset(const std::optional<T>& v) {
  return !v.has_value();
}
template <class T>
bool IsUnset(const T* p) {
  return p == nullptr;
}
inline bool IsUnset(const base::json::Value& v) { return v.IsNull(); }
inline bool IsUnset(std::nullptr_t) { return true; }

// The current time in UTC as an HTTP date (IMF-fixdate): "Mon, 02 Jan 2006 15:04:05 GMT".
std::optional<std::string> GetDateUTCString();
// The IMF-fixdate text of a time given in seconds since the epoch.
std::string formatIMFFixdate(int64_t unixSeconds);

// The default user agent, followed by a blank and `agent` when `agent` is set and not empty.
std::optional<std::string> GetUserAgent(const std::optional<std::string>& agent);
// "TorvaneCloud (<os>; <arch>) <runtime>/<version> Core/0.01 VikDSL/1", made once.
const std::string& defaultUserAgent();

// `value` when it is set (an empty text counts as set), else `defaultValue`.
std::optional<std::string> DefaultString(const std::optional<std::string>& value,
                                         const std::optional<std::string>& defaultValue);
std::optional<int64_t> DefaultNumber(const std::optional<int64_t>& value,
                                     const std::optional<int64_t>& defaultValue);
// True when the text is absent or empty.
bool Empty(const std::optional<std::string>& text);
// Whether the two values are equal, an absent one counting as 0.
bool EqualNumber(const std::optional<int64_t>& a, const std::optional<int64_t>& b);

// Forwards to the runtime.
template <class T>
std::optional<base::json::Object> ToMap(const T& value) {
  return vik::ToMap(value);
}
template <class T>
base::Error ValidateModel(const T& value) {
  return vik::Validate(value);
}

}  // namespace vikutils::service
