/*
 * Walks a record's field table and runs every check on each field, stopping at the first failure.
 * ValidateRecord loops over fields and checks, validateParam finds the field's value and picks the
 * path for its shape and kind, and checkValue or checkItems compares it with the tags. Nested
 * records lead back into ValidateRecord. Absent values fail only the require check. Compiled
 * patterns are the one state shared between calls, behind a reader-writer lock.
 */
#include "vik/validate.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/text/text.h"
#include "vik/model_access.h"

namespace vik {

namespace {

using detail::ScalarList;
using detail::visitScalar;

enum class Check { Require, Pattern, MaxLength, MinLength, Maximum, Minimum, MaxItems, MinItems };
// The order here decides which message wins when one field breaks several rules: "A" against
// [a-z0-9]{1,50} with minimum length 4 reports the pattern, not the length.
constexpr Check kChecks[] = {Check::Require, Check::Pattern, Check::MaxLength, Check::MinLength,
                             Check::Maximum, Check::Minimum, Check::MaxItems,  Check::MinItems};

// Compiled patterns, kept for the life of the process: the set of patterns is the fixed set of
// the records' tables. `mu` guards `cache`; a compiled RE2 is immutable and shared by threads.
std::shared_mutex mu;
std::map<std::string, std::unique_ptr<RE2>, std::less<>> cache;

// The returned reference stays valid without the lock, because entries are never erased and map
// growth does not move the RE2 objects. Patterns that fail to compile are cached too, so the
// caller must test ok().
const RE2& compiled(std::string_view pattern) {
  {
    std::shared_lock lock(mu);
    if (auto it = cache.find(pattern); it != cache.end()) return *it->second;
  }
  RE2::Options options;
  options.set_log_errors(false);
  // The added anchors make PartialMatch reject stray text: [0-9]+ becomes ^[0-9]+$, which "12\n"
  // fails since $ matches only at the very end. A pattern with its own anchors still works, as
  // doubled anchors match the same place.
  auto re = std::make_unique<RE2>(std::string("^").append(pattern).append("$"), options);
  std::unique_lock lock(mu);
  // Compiling happens outside the lock, so two threads may both compile one pattern. try_emplace
  // keeps the first entry, and both callers get that one.
  auto [it, inserted] = cache.try_emplace(std::string(pattern), std::move(re));
  return *it->second;
}

// Fixed-point text with six digits after the point; non-finite values as NaN, +Inf, -Inf.
std::string fixed(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:f}", v);
}

// The JSON text of a basic value; a text is its own bytes.
template <class T>
std::string jsonText(const T& v) {
  // Text comes back without JSON quotes or escapes, so patterns and messages see the characters as
  // they are carried.
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    return base::json::FormatFloat(v, std::is_same_v<T, float>);
  } else {
    return std::to_string(v);
  }
}

// One check on one present basic value of field `f`.
template <class T>
base::Error checkValue(const FieldInfo& f, const T& v, Check c) {
  const FieldTags& tags = f.tags;
  switch (c) {
    case Check::Pattern: {
      if (!tags.pattern) return {};
      const std::string text = jsonText(v);
      // Empty text passes any pattern, even one that needs a character; rejecting it is left to
      // minLength.
      if (text.empty()) return {};
      const RE2& re = compiled(tags.pattern);
      if (!re.ok())
        return base::Errorf("pattern {} does not compile: {}", tags.pattern, re.error());
      if (RE2::PartialMatch(text, re)) return {};
      return base::Errorf("{} is not matched {}", text, tags.pattern);
    }
    case Check::MaxLength:
    case Check::MinLength: {
      // Length bounds apply to texts only.
      if constexpr (std::is_same_v<T, std::string>) {
        // Counts characters, not bytes: "日" takes three bytes but has length 1, so it fails a
        // minimum of 2.
        const auto len = static_cast<int64_t>(base::text::RuneCount(v));
        if (c == Check::MaxLength && tags.maxLength && !v.empty() && len > *tags.maxLength) {
          return base::Errorf("The length of {} is {} which is more than {}", f.name, len,
                              *tags.maxLength);
        }
        if (c == Check::MinLength && tags.minLength && len < *tags.minLength) {
          return base::Errorf("The length of {} is {} which is less than {}", f.name, len,
                              *tags.minLength);
        }
      }
      return {};
    }
    case Check::Maximum:
    case Check::Minimum: {
      // Range bounds apply to numbers only, compared through their JSON text.
      if constexpr (!std::is_same_v<T, std::string> && !std::is_same_v<T, bool>) {
        // Going through double rounds large integers: 9007199254740993 becomes 9007199254740992
        // and passes a maximum of that value, while 9007199254740994 is exact and fails.
        const double d = std::strtod(jsonText(v).c_str(), nullptr);
        if (c == Check::Maximum && tags.maximum && d > *tags.maximum) {
          return base::Errorf("The size of {} is {} which is greater than {}", f.name, fixed(d),
                              fixed(*tags.maximum));
        }
        if (c == Check::Minimum && tags.minimum && d < *tags.minimum) {
          return base::Errorf("The size of {} is {} which is less than {}", f.name, fixed(d),
                              fixed(*tags.minimum));
        }
      }
      return {};
    }
    default:
      return {};
  }
}

base::Error checkItems(const FieldInfo& f, size_t n, Check c) {
  // The count includes absent elements, since n is the size of the list itself.
  const auto count = static_cast<int64_t>(n);
  if (c == Check::MaxItems && f.tags.maxItems && count > *f.tags.maxItems) {
    return base::Errorf("The length of {} is {} which is more than {}", f.name, count,
                        *f.tags.maxItems);
  }
  if (c == Check::MinItems && f.tags.minItems && count < *f.tags.minItems) {
    return base::Errorf("The length of {} is {} which is less than {}", f.name, count,
                        *f.tags.minItems);
  }
  return {};
}

// One field under one check name.
base::Error validateParam(const FieldInfo& f, const void* record, Check c) {
  // This message uses the field's key, while the length and size messages use its name: "name
  // should be setted" but "The length of Name is ...".
  if (c == Check::Require && f.tags.require && !detail::fieldPresent(f, record)) {
    return base::Errorf("{} should be setted", f.key ? f.key : "");
  }
  const void* slot = detail::fieldSlot(f, record);
  if (f.shape == Shape::Map) return {};
  if (f.shape == Shape::List) {
    if (f.kind == Kind::Record) {
      const void* list = f.list->get(slot);
      if (!list) return {};
      const size_t n = f.list->size(list);
      // Does nothing under Require, so the records inside the list are validated before the list's
      // own item bounds are looked at.
      if (auto err = checkItems(f, n, c)) return err;
      // A nested record gives the same result under every check name: validate it once.
      if (c != Check::Require) return {};
      for (size_t i = 0; i < n; ++i) {
        if (const void* item = detail::listItem(f, list, i)) {
          if (auto err = ValidateRecord(f.nested(), item)) return err;
        }
      }
      return {};
    }
    return visitScalar(f.kind, [&](auto t) -> base::Error {
      using T = typename decltype(t)::type;
      // slot carries no type, so this cast is valid only while f.kind names the element type the
      // member was declared with. The same holds for the casts below.
      const auto& list = *static_cast<const std::shared_ptr<ScalarList<T>>*>(slot);
      if (!list) return {};
      if (auto err = checkItems(f, list->size(), c)) return err;
      for (const auto& item : *list) {
        // An absent element is skipped, though checkItems has counted it.
        if (!item) continue;
        if (auto err = checkValue(f, *item, c)) return err;
      }
      return {};
    });
  }
  switch (f.kind) {
    case Kind::Record: {
      // Require is simply the first step that comes by: a nested record that is present gets
      // validated even when its field is not required.
      if (c != Check::Require) return {};
      const void* r = f.record->get(slot);
      return r ? ValidateRecord(f.nested(), r) : base::Error();
    }
    case Kind::Bytes: {
      // Bytes are a list whose elements are not references: only the item bounds apply.
      const auto& bytes = *static_cast<const std::shared_ptr<std::string>*>(slot);
      return bytes ? checkItems(f, bytes->size(), c) : base::Error();
    }
    case Kind::Any:
    case Kind::AnyMap:
      return {};
    default:
      return visitScalar(f.kind, [&](auto t) -> base::Error {
        using T = typename decltype(t)::type;
        const auto& v = *static_cast<const std::optional<T>*>(slot);
        return v ? checkValue(f, *v, c) : base::Error();
      });
  }
}

}  // namespace

base::Error ValidateRecord(const RecordInfo& info, const void* record) {
  for (const FieldInfo& f : info.fields) {
    for (Check c : kChecks) {
      if (auto err = validateParam(f, record, c)) return err;
    }
  }
  return {};
}

}  // namespace vik
