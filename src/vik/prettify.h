// Text forms of values and records: indented JSON for people and logs.
#pragma once

#include <memory>
#include <string>

#include "base/error/error.h"
#include "base/json/value.h"
#include "vik/model.h"

namespace vik {

// `v` as JSON, each nesting level indented by three blanks, no prefix, with <, > and & written
// as \u003c, \u003e and \u0026; the empty text when `v` cannot be written (a non-finite number).
std::string Prettify(const base::json::Value& v);

// A record's text form: members in field order under their wire keys; absent fields, empty
// lists and maps, and secret fields left out; a present nested record always written (as {}
// when it has no field set); bytes as Base64. Empty text when the record holds a non-finite
// float or a value that has no JSON form.
template <class T>
requires IsRecord<T> std::string Prettify(const T& record) {
  return RecordString(T::Info(), &record);
}
template <class T>
requires IsRecord<T> std::string Prettify(const std::shared_ptr<T>& record) {
  return record ? RecordString(T::Info(), record.get()) : std::string("null");
}

// A record as compact JSON in field order, by the same rules as the text form except that
// secret fields are written. Fails when the record cannot be written.
base::Result<std::string> RecordJSON(const RecordInfo& info, const void* record);

}  // namespace vik
