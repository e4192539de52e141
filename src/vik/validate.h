// Checking a record against the validation keys of its fields before anything is sent.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

#include "base/error/error.h"
#include "vik/model.h"

namespace vik {

// Validates one record by its table: field by field in table order, and per field the checks
// require, pattern, maxLength, minLength, maximum, minimum, maxItems, minItems; nested records
// and the records of lists are validated completely at their field's require step. Returns the
// first failure, a plain error whose text is the check's message.
base::Error ValidateRecord(const RecordInfo& info, const void* record);

// Validate of a record, a pointer or a shared pointer to one; absent references pass.
template <class T>
base::Error Validate(const T& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return {};
  } else if constexpr (IsRecord<T>) {
    return ValidateRecord(T::Info(), &v);
  } else if constexpr (std::is_pointer_v<T>) {
    return v ? Validate(*v) : base::Error();
  } else {
    static_assert(IsRecord<typename T::element_type>, "vik::Validate: not a record");
    return v ? Validate(*v) : base::Error();
  }
}

}  // namespace vik
