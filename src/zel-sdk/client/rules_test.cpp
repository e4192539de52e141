// Conventions that every record of the catalogue must keep, walked through the generated
// tables: the least record that meets its required marks validates; every length and range
// rule holds at its bound and fails one past it with its message; the printed text decodes
// back into the same record, and secrets never reach it while the wire form keeps them.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/parser.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "vik/convert.h"
#include "vik/model.h"
#include "vik/to_map.h"
#include "vik/types.h"
#include "vik/validate.h"
#include "zel-sdk/client/catalogue.h"

namespace zelsdk::client {
namespace {

using catalogue::RecordEntry;
using vik::FieldInfo;
using vik::Kind;
using vik::RecordInfo;
using vik::Shape;

// Nesting deeper than this is left empty: records may refer to each other in cycles.
constexpr int kDepth = 3;

// Bool is not counted as a number, so callers handle it in a branch of its own.
bool isNumber(Kind k) {
  return k == Kind::Int32 || k == Kind::Int64 || k == Kind::Float32 || k == Kind::Float64;
}

// Takes a double for each numeric kind and casts it to the field's type. Integer fields drop a
// fraction, and the value must fit the target type, since an out-of-range cast is undefined.
void setNumber(const FieldInfo& f, void* record, double v) {
  void* slot = f.access(record);
  switch (f.kind) {
    case Kind::Int32:
      *static_cast<std::optional<int32_t>*>(slot) = static_cast<int32_t>(v);
      break;
    case Kind::Int64:
      *static_cast<std::optional<int64_t>*>(slot) = static_cast<int64_t>(v);
      break;
    case Kind::Float32:
      *static_cast<std::optional<float>*>(slot) = static_cast<float>(v);
      break;
    case Kind::Float64:
      *static_cast<std::optional<double>*>(slot) = v;
      break;
    default:
      // The failure is recorded, but the record is left unchanged and the test goes on.
      ADD_FAILURE() << f.name << " is not a number";
  }
}

// Does not check the field's form: the caller must already know that it is a single string, or the
// cast is wrong.
void setText(const FieldInfo& f, void* record, std::string v) {
  *static_cast<std::optional<std::string>*>(f.access(record)) = std::move(v);
}

// A text that meets the field's own rules: digits fit every pattern of the description.
std::string validText(const FieldInfo& f) {
  // Starts at no less than one character even without a minimum, then caps at the maximum. A
  // minimum of 3 gives "111", no rules give "1", and a maximum of 0 gives an empty text.
  int64_t n = std::max<int64_t>(f.tags.minLength.value_or(1), 1);
  if (f.tags.maxLength) n = std::min(n, *f.tags.maxLength);
  return std::string(static_cast<size_t>(n), '1');
}

// A minimum is used as it stands. With just a maximum, zero is taken unless it lies above the
// bound: a maximum of 10 gives 0, a maximum of -5 gives -5.
double validNumber(const FieldInfo& f) {
  if (f.tags.minimum) return *f.tags.minimum;
  if (f.tags.maximum) return std::min(0.0, *f.tags.maximum);
  return 0;
}

// Sets every required field of `record` to a value that meets its rules.
void fillRequired(const RecordInfo& info, void* record, int depth) {
  for (const FieldInfo& f : info.fields) {
    // Optional fields stay unset, which is what keeps the record minimal.
    if (!f.tags.require) continue;
    void* slot = f.access(record);
    if (f.shape == Shape::Single) {
      if (f.kind == Kind::String) {
        setText(f, record, validText(f));
      } else if (isNumber(f.kind)) {
        setNumber(f, record, validNumber(f));
      } else if (f.kind == Kind::Bool) {
        *static_cast<std::optional<bool>*>(slot) = false;
      } else if (f.kind == Kind::Record) {
        // The nested record is made even at the depth limit; just the filling stops. Starting from
        // depth 0 with a limit of 3, records at depths 0 to 3 are filled, and one at depth 4
        // exists but stays empty.
        void* nested = f.record->make(slot);
        if (depth < kDepth) fillRequired(f.nested(), nested, depth + 1);
      } else if (f.kind == Kind::AnyMap) {
        *static_cast<std::shared_ptr<base::json::Object>*>(slot) =
            std::make_shared<base::json::Object>();
      } else if (f.kind == Kind::Bytes) {
        *static_cast<std::shared_ptr<std::string>*>(slot) = std::make_shared<std::string>();
      }
    } else if (f.shape == Shape::List) {
      // An empty list meets a required mark.
      if (f.kind == Kind::Record) {
        f.list->make(slot, 0);
      } else if (f.kind == Kind::String) {
        *static_cast<std::shared_ptr<std::vector<std::optional<std::string>>>*>(slot) =
            std::make_shared<std::vector<std::optional<std::string>>>();
      } else if (f.kind == Kind::Int64) {
        *static_cast<std::shared_ptr<std::vector<std::optional<int64_t>>>*>(slot) =
            std::make_shared<std::vector<std::optional<int64_t>>>();
      }
    } else if (f.kind == Kind::String) {
      *static_cast<std::shared_ptr<vik::StringMap>*>(slot) = std::make_shared<vik::StringMap>();
    }
  }
}

// Turns a validation or conversion result into a string the tests can compare; they take an empty
// string to mean no error.
std::string text(const base::Error& err) { return err.Text(); }

// The format must consume a string and then two doubles, in that order. Output beyond 511
// characters would be cut off by the buffer.
std::string sized(const char* form, const char* name, double value, double bound) {
  char buf[512];
  std::snprintf(buf, sizeof buf, form, name, value, bound);
  return buf;
}

// What validation must say of `value` in field `f` of an otherwise valid record: the first
// failing check in the order pattern, max length, min length.
std::string expectedForText(const FieldInfo& f, const std::string& value) {
  // This counts bytes, which equals the number of characters for the ASCII digits passed in by the
  // tests.
  const int64_t length = static_cast<int64_t>(value.size());
  // An empty value skips the pattern and maximum checks but not the minimum one: with a minimum of
  // 1, an empty text is expected to fail on its length, whatever the pattern.
  if (!value.empty() && f.tags.pattern &&
      !RE2::FullMatch(value, RE2(std::string("^") + f.tags.pattern + "$"))) {
    return value + " is not matched " + f.tags.pattern;
  }
  if (!value.empty() && f.tags.maxLength && length > *f.tags.maxLength) {
    return "The length of " + std::string(f.name) + " is " + std::to_string(length) +
           " which is more than " + std::to_string(*f.tags.maxLength);
  }
  if (f.tags.minLength && length < *f.tags.minLength) {
    return "The length of " + std::string(f.name) + " is " + std::to_string(length) +
           " which is less than " + std::to_string(*f.tags.minLength);
  }
  // No rule is broken, so validation is expected to report nothing.
  return "";
}

struct Fresh {
  std::shared_ptr<void> holder;
  void* record;
};

// Builds the starting point for the bound checks: a record with its required fields filled, in
// which a test then changes a single field.
Fresh validRecord(const RecordEntry& entry) {
  std::shared_ptr<void> holder = entry.make();
  fillRequired(entry.info(), holder.get(), 0);
  return {holder, holder.get()};
}

// The bound checks rest on this result: if the base record failed by itself, its error would mix
// with that of the field being probed.
TEST(RecordRules, TheLeastRecordThatMeetsItsRequiredMarksValidates) {
  for (const RecordEntry& entry : catalogue::Records()) {
    SCOPED_TRACE(entry.info().name);
    Fresh r = validRecord(entry);
    EXPECT_EQ(text(vik::ValidateRecord(entry.info(), r.record)), "");
  }
}

TEST(RecordRules, EveryLengthAndRangeRuleAtItsBoundsAndOnePast) {
  // Counts the probes compared, so that loops which find no rules cannot pass unnoticed.
  size_t checked = 0;
  for (const RecordEntry& entry : catalogue::Records()) {
    const RecordInfo& info = entry.info();
    SCOPED_TRACE(info.name);
    for (const FieldInfo& f : info.fields) {
      SCOPED_TRACE(f.name);
      // Lists and maps are passed over; the probes below write single values.
      if (f.shape != Shape::Single) continue;
      const auto& t = f.tags;
      if (f.kind == Kind::String && (t.minLength || t.maxLength)) {
        std::vector<std::string> values;
        if (t.minLength) {
          values.push_back(std::string(static_cast<size_t>(*t.minLength), '1'));
          // A minimum of 0 has nothing below it, and casting -1 to size_t would ask for an
          // enormous string.
          if (*t.minLength > 0) {
            values.push_back(std::string(static_cast<size_t>(*t.minLength - 1), '1'));
          }
        }
        if (t.maxLength) {
          values.push_back(std::string(static_cast<size_t>(*t.maxLength), '1'));
          values.push_back(std::string(static_cast<size_t>(*t.maxLength + 1), '1'));
        }
        // With a minimum of 1 and a maximum of 64 the lengths tried are 1, 0, 64 and 65. A text
        // may also break the field's pattern, so the expected message is worked out for each one.
        for (const std::string& v : values) {
          SCOPED_TRACE(v.size());
          // Each probe gets its own record, so no earlier value can affect the result.
          Fresh r = validRecord(entry);
          setText(f, r.record, v);
          EXPECT_EQ(text(vik::ValidateRecord(info, r.record)), expectedForText(f, v));
          ++checked;
        }
        // Fields with a pattern are left out, since the accented letter used here may not match
        // it. These checks do not add to the count.
        if (t.maxLength && !t.pattern) {
          // Lengths are counted in characters: as many two-byte characters as the bound pass.
          std::string wide;
          // Each round adds one character of two UTF-8 bytes: a maximum of 64 gives 128 bytes,
          // which a byte count would reject.
          for (int64_t i = 0; i < *t.maxLength; ++i) wide += "\xc3\xa9";
          Fresh r = validRecord(entry);
          setText(f, r.record, wide);
          EXPECT_EQ(text(vik::ValidateRecord(info, r.record)), "");
        }
      }
      if (isNumber(f.kind) && (t.minimum || t.maximum)) {
        struct Probe {
          double value;
          std::string message;
        };
        std::vector<Probe> probes;
        if (t.minimum) {
          probes.push_back({*t.minimum, ""});
          // %f prints six decimals: a minimum of 1 is probed with 0, and the message must read
          // 0.000000 which is less than 1.000000.
          probes.push_back({*t.minimum - 1, sized("The size of %s is %f which is less than %f",
                                                  f.name, *t.minimum - 1, *t.minimum)});
        }
        if (t.maximum) {
          probes.push_back({*t.maximum, ""});
          probes.push_back({*t.maximum + 1, sized("The size of %s is %f which is greater than %f",
                                                  f.name, *t.maximum + 1, *t.maximum)});
        }
        for (const Probe& p : probes) {
          SCOPED_TRACE(p.value);
          Fresh r = validRecord(entry);
          setNumber(f, r.record, p.value);
          // An empty message marks a probe at the bound itself, which must be accepted.
          EXPECT_EQ(text(vik::ValidateRecord(info, r.record)), p.message);
          ++checked;
        }
      }
    }
  }
  // The description's rules are many; a walk that finds none has lost them.
  EXPECT_GT(checked, 400u);
}

// Fills every field with a value of its kind that tells it apart: texts carry the field's
// name, numbers its position; secrets a text that must never be printed.
void fillAll(const RecordInfo& info, void* record, int depth) {
  for (size_t i = 0; i < info.fields.size(); ++i) {
    const FieldInfo& f = info.fields[i];
    void* slot = f.access(record);
    // The "hidden-" prefix is what the printing test searches for, so the two must change
    // together.
    const std::string sample =
        f.tags.secret ? "hidden-" + std::string(f.name) + "-value" : std::string(f.name) + "-v";
    if (f.shape == Shape::Single) {
      switch (f.kind) {
        case Kind::String:
          setText(f, record, sample);
          break;
        case Kind::Bool:
          *static_cast<std::optional<bool>*>(slot) = true;
          break;
        case Kind::Int32:
        case Kind::Int64:
          // Counting from one keeps the first field from being zero.
          setNumber(f, record, static_cast<double>(i + 1));
          break;
        case Kind::Float32:
        case Kind::Float64:
          // A half is exact in binary, so these values do not suffer rounding on their way through
          // text and back.
          setNumber(f, record, static_cast<double>(i) + 0.5);
          break;
        case Kind::Record: {
          void* nested = f.record->make(slot);
          if (depth < kDepth) fillAll(f.nested(), nested, depth + 1);
          break;
        }
        case Kind::AnyMap: {
          // The sample goes in as a value, so a secret object carries the hidden text too.
          auto m = std::make_shared<base::json::Object>();
          (*m)["k"] = base::json::Value(sample);
          (*m)["n"] = base::json::Value(static_cast<int64_t>(i));
          *static_cast<std::shared_ptr<base::json::Object>*>(slot) = m;
          break;
        }
        default:
          break;
      }
    } else if (f.shape == Shape::List) {
      if (f.kind == Kind::Record) {
        // Past the depth limit a list of records stays unset, whereas a single nested record is
        // still made and left empty.
        if (depth < kDepth) {
          // Two elements are made: the first is filled and the second stays an empty record, so
          // both forms go through the round trip.
          void* list = f.list->make(slot, 2);
          fillAll(f.nested(), f.record->make(f.list->at(list, 0)), depth + 1);
          f.record->make(f.list->at(list, 1));
        }
      } else if (f.kind == Kind::String) {
        *static_cast<std::shared_ptr<std::vector<std::optional<std::string>>>*>(slot) =
            std::make_shared<std::vector<std::optional<std::string>>>(
                std::vector<std::optional<std::string>>{sample, ""});
      } else if (f.kind == Kind::Int64) {
        *static_cast<std::shared_ptr<std::vector<std::optional<int64_t>>>*>(slot) =
            std::make_shared<std::vector<std::optional<int64_t>>>(
                std::vector<std::optional<int64_t>>{1, 0});
      }
    } else if (f.kind == Kind::String) {
      // One key carries the sample and the other an empty text, so an empty map value has to
      // survive as well.
      auto m = std::make_shared<vik::StringMap>();
      (*m)["b"] = sample;
      (*m)["a"] = "";
      *static_cast<std::shared_ptr<vik::StringMap>*>(slot) = m;
    }
  }
}

TEST(RecordRules, ThePrintedTextDecodesBackAndKeepsSecretsOut) {
  for (const RecordEntry& entry : catalogue::Records()) {
    const RecordInfo& info = entry.info();
    SCOPED_TRACE(info.name);
    std::shared_ptr<void> full = entry.make();
    fillAll(info, full.get(), 0);
    const std::string printed = vik::RecordString(info, full.get());
    // An empty string would mean that printing failed. ASSERT leaves the whole test here, so the
    // remaining records are not visited.
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed.find("hidden-"), std::string::npos) << printed;
    EXPECT_EQ(printed, vik::RecordString(info, full.get())) << "printing changes nothing";

    auto value = base::json::Parse(printed);
    ASSERT_TRUE(value.has_value()) << printed;
    // Decoding goes into a new record, so whatever it holds afterwards came from the text.
    std::shared_ptr<void> back = entry.make();
    EXPECT_EQ(text(vik::ConvertRecord(*value, info, back.get())), "");
    // Texts are compared instead of records: the secrets were never printed, so the decoded record
    // lacks them, and both texts leave them out.
    EXPECT_EQ(vik::RecordString(info, back.get()), printed);

    // The wire form keeps what the text form hides.
    auto wire = base::json::Write(base::json::Value(vik::StructToMap(info, full.get())));
    // The result must hold a value before it is dereferenced in the search below.
    ASSERT_TRUE(wire.has_value());
    for (const FieldInfo& f : info.fields) {
      // Shape is not checked, because secret lists and maps of strings carry the same sample as
      // single strings. Just the record's own fields are searched for, not those of nested
      // records.
      if (f.tags.secret && f.kind == Kind::String) {
        EXPECT_NE(wire->find("hidden-" + std::string(f.name) + "-value"), std::string::npos)
            << f.name << " is missing from " << *wire;
      }
    }
  }
}

}  // namespace
}  // namespace zelsdk::client
