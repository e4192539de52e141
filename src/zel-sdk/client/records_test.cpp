// The record conventions, checked on every generated record through its field table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "vik/model.h"
#include "vik/types.h"
#include "zel-sdk/client/catalogue.h"

namespace zelsdk::client {
namespace {

using catalogue::RecordEntry;

// A fresh record of the entry's type, kept alive by the holder.
struct Fresh {
  // Owns the record; the raw pointer beside it stays valid only while this or a copy of it lives.
  std::shared_ptr<void> holder;
  void* record;
};

// The raw pointer is read before the holder is moved, because a moved-from shared_ptr is null. The
// move hands over ownership without moving the record itself.
Fresh fresh(const RecordEntry& entry) {
  std::shared_ptr<void> holder = entry.make();
  void* record = holder.get();
  return {std::move(holder), record};
}

// Builds the expected text of a record with one printed field. The value must already be in its
// JSON form, quotes included: key a with value 0 gives an opening brace, a line of three blanks
// and "a": 0, then a closing brace with no newline after it.
std::string single(const std::string& key, const std::string& value) {
  return "{\n   \"" + key + "\": " + value + "\n}";
}

// The address comes back untyped, so each caller must cast it to exactly the type that the field's
// shape and kind imply: an optional for scalars, a shared_ptr for maps and lists.
void* slotOf(const vik::FieldInfo& f, void* record) { return f.access(record); }

// Sets a present zero value directly in the field and gives the text form expected of a
// record that holds only it.
std::string setZero(const vik::FieldInfo& f, void* record) {
  void* slot = slotOf(f, record);
  const std::string key = f.WireKey();
  using vik::Kind;
  using vik::Shape;
  if (f.shape == Shape::Single) {
    switch (f.kind) {
      case Kind::String:
        *static_cast<std::optional<std::string>*>(slot) = "";
        return single(key, "\"\"");
      case Kind::Bool:
        *static_cast<std::optional<bool>*>(slot) = false;
        return single(key, "false");
      case Kind::Int32:
        *static_cast<std::optional<int32_t>*>(slot) = 0;
        return single(key, "0");
      case Kind::Int64:
        *static_cast<std::optional<int64_t>*>(slot) = 0;
        return single(key, "0");
      case Kind::Float32:
        *static_cast<std::optional<float>*>(slot) = 0;
        return single(key, "0");
      case Kind::Float64:
        *static_cast<std::optional<double>*>(slot) = 0;
        return single(key, "0");
      // The table's own helper creates the nested record, since its C++ type is not known here.
      // Being present is enough to print the key with {}.
      case Kind::Record:
        f.record->make(slot);
        return single(key, "{}");
      // Unlike an empty nested record, an empty object is expected to vanish along with its key,
      // so the whole record prints as {}.
      case Kind::AnyMap:
        *static_cast<std::shared_ptr<base::json::Object>*>(slot) =
            std::make_shared<base::json::Object>();
        return "{}";
      default:
        break;
    }
  } else if (f.shape == Shape::List) {
    switch (f.kind) {
      case Kind::String:
        *static_cast<std::shared_ptr<std::vector<std::optional<std::string>>>*>(slot) =
            std::make_shared<std::vector<std::optional<std::string>>>();
        return "{}";
      case Kind::Int64:
        *static_cast<std::shared_ptr<std::vector<std::optional<int64_t>>>*>(slot) =
            std::make_shared<std::vector<std::optional<int64_t>>>();
        return "{}";
      case Kind::Record:
        // Makes a list of zero elements that is present but empty; the helper knows the element
        // type.
        f.list->make(slot, 0);
        return "{}";
      default:
        break;
    }
  } else if (f.kind == Kind::String) {
    *static_cast<std::shared_ptr<vik::StringMap>*>(slot) = std::make_shared<vik::StringMap>();
    return "{}";
  }
  // Reached by combinations without a branch above. ADD_FAILURE does not end the test, so a string
  // still has to be returned.
  ADD_FAILURE() << "a field form this test does not know: " << f.name;
  return "";
}

// Starts from an untouched record, then sets one field at a time in a new record, so each
// comparison depends on that field alone.
TEST(RecordConventions, EveryRecordOfTheCatalogue) {
  for (const RecordEntry& entry : catalogue::Records()) {
    const vik::RecordInfo& info = entry.info();
    SCOPED_TRACE(info.name);
    Fresh empty = fresh(entry);
    EXPECT_EQ(vik::RecordString(info, empty.record), "{}");

    for (size_t i = 0; i < info.fields.size(); ++i) {
      const vik::FieldInfo& f = info.fields[i];
      SCOPED_TRACE(f.name);
      // A present zero is written; an empty list or map is not; an empty record is {}.
      Fresh r = fresh(entry);
      // This call both changes the record and returns the expected text, so it must come before
      // the record is printed.
      const std::string expected = setZero(f, r.record);
      // A secret field leaves no trace in the text, not even its key, so the record looks empty
      // although the field is set.
      EXPECT_EQ(vik::RecordString(info, r.record), f.tags.secret ? "{}" : expected);

      if (f.shape == vik::Shape::Single && f.kind == vik::Kind::String && !f.tags.secret) {
        Fresh t = fresh(entry);
        *static_cast<std::optional<std::string>*>(slotOf(f, t.record)) = "<a&b>";
        EXPECT_EQ(vik::RecordString(info, t.record),
                  single(f.WireKey(), R"("\u003ca\u0026b\u003e")"));
      }
      // Infinity is tried on 32-bit fields and NaN on 64-bit ones. One such value makes the whole
      // result an empty string, which differs from the {} of an empty record.
      if (f.shape == vik::Shape::Single &&
          (f.kind == vik::Kind::Float32 || f.kind == vik::Kind::Float64)) {
        Fresh n = fresh(entry);
        if (f.kind == vik::Kind::Float32) {
          *static_cast<std::optional<float>*>(slotOf(f, n.record)) =
              std::numeric_limits<float>::infinity();
        } else {
          *static_cast<std::optional<double>*>(slotOf(f, n.record)) = std::nan("");
        }
        EXPECT_EQ(vik::RecordString(info, n.record), "") << "a non-finite float has no text";
      }
      if (f.shape == vik::Shape::Single && f.kind == vik::Kind::Record) {
        // One more level: three more blanks.
        const vik::RecordInfo& inner = f.nested();
        Fresh d = fresh(entry);
        void* nested = f.record->make(slotOf(f, d.record));
        // Looks for the first string field of the nested record that is printed; a nested record
        // without one skips this check.
        const vik::FieldInfo* text = nullptr;
        for (const auto& g : inner.fields) {
          if (g.shape == vik::Shape::Single && g.kind == vik::Kind::String && !g.tags.secret) {
            text = &g;
            break;
          }
        }
        if (text) {
          *static_cast<std::optional<std::string>*>(slotOf(*text, nested)) = "v";
          // The outer key is indented by three blanks and the inner key by six, and each closing
          // brace lines up with the line that opened it.
          EXPECT_EQ(vik::RecordString(info, d.record), "{\n   \"" + std::string(f.WireKey()) +
                                                           "\": {\n      \"" + text->WireKey() +
                                                           "\": \"v\"\n   }\n}");
        }
      }
    }
  }
}

// Sets the string maps and booleans of one record together and builds the expected text alongside,
// in table order. Map keys go in as b, then a, but are expected as a, then b.
TEST(RecordConventions, FieldsKeepTheirTableOrderAndMapsSortTheirKeys) {
  for (const RecordEntry& entry : catalogue::Records()) {
    const vik::RecordInfo& info = entry.info();
    SCOPED_TRACE(info.name);
    Fresh r = fresh(entry);
    std::string expected = "{";
    // Tells whether a comma is due: the first printed field has none before it, each later one
    // does.
    bool first = true;
    for (const auto& f : info.fields) {
      // Secret fields stay unset here and add nothing to the expected text.
      if (f.tags.secret) continue;
      if (f.shape == vik::Shape::Map && f.kind == vik::Kind::String) {
        auto map = std::make_shared<vik::StringMap>();
        (*map)["b"] = "2";
        (*map)["a"] = "1";
        *static_cast<std::shared_ptr<vik::StringMap>*>(slotOf(f, r.record)) = map;
        expected += std::string(first ? "" : ",") + "\n   \"" + f.WireKey() +
                    "\": {\n      \"a\": \"1\",\n      \"b\": \"2\"\n   }";
        first = false;
      } else if (f.shape == vik::Shape::Single && f.kind == vik::Kind::Bool) {
        *static_cast<std::optional<bool>*>(slotOf(f, r.record)) = true;
        expected += std::string(first ? "" : ",") + "\n   \"" + f.WireKey() + "\": true";
        first = false;
      }
    }
    // With no field set the text closes at once as {}; otherwise the closing brace stands on its
    // own line.
    expected += first ? "}" : "\n}";
    EXPECT_EQ(vik::RecordString(info, r.record), expected);
  }
}

// A value of the setter's argument type for field `f`, made in a scratch record's slot; the
// setter receives a pointer to it.
struct Arg {
  // Must stay in the same object as the two pointers below, which point into this record.
  Fresh scratch;
  void* slot;         // the scratch field: std::optional<T> for scalars, a shared pointer otherwise
  const void* value;  // what the setter takes: &T for scalars, the shared pointer otherwise
};

// Returning the result by value keeps its pointers valid: moving the holder does not move the
// record they point into.
Arg argFor(const RecordEntry& entry, const vik::FieldInfo& f) {
  Arg a{fresh(entry), nullptr, nullptr};
  a.slot = slotOf(f, a.scratch.record);
  // Called for its effect; the returned text is dropped. It leaves scalar optionals holding a
  // value, which the dereferences below require.
  setZero(f, a.scratch.record);
  // The default suits shared fields, whose setter takes the shared pointer itself. Scalars replace
  // it below with the address of the value inside the optional.
  a.value = a.slot;
  if (f.shape == vik::Shape::Single) {
    switch (f.kind) {
      case vik::Kind::String: {
        auto& v = *static_cast<std::optional<std::string>*>(a.slot);
        v = "one";
        // The text is changed from empty to "one" first, then the address of the string within the
        // optional is taken.
        a.value = &*v;
        break;
      }
      case vik::Kind::Bool:
        // The first star reaches the optional and the second its value, so the address is that of
        // a plain bool. The numeric cases work the same way.
        a.value = &**static_cast<std::optional<bool>*>(a.slot);
        break;
      case vik::Kind::Int32:
        a.value = &**static_cast<std::optional<int32_t>*>(a.slot);
        break;
      case vik::Kind::Int64:
        a.value = &**static_cast<std::optional<int64_t>*>(a.slot);
        break;
      case vik::Kind::Float32:
        a.value = &**static_cast<std::optional<float>*>(a.slot);
        break;
      case vik::Kind::Float64:
        a.value = &**static_cast<std::optional<double>*>(a.slot);
        break;
      // Nested records and objects keep the slot address chosen above.
      default:
        break;
    }
  }
  return a;
}

// The pointer a shared field holds (for identity checks).
const void* sharedTarget(const vik::FieldInfo& f, const void* slot) {
  // Every shared field is a std::shared_ptr<...>; reading it through one of the known types.
  if (f.shape == vik::Shape::Map)
    return static_cast<const std::shared_ptr<vik::StringMap>*>(slot)->get();
  if (f.kind == vik::Kind::AnyMap)
    return static_cast<const std::shared_ptr<base::json::Object>*>(slot)->get();
  if (f.shape == vik::Shape::List && f.kind == vik::Kind::String) {
    return static_cast<const std::shared_ptr<std::vector<std::optional<std::string>>>*>(slot)
        ->get();
  }
  if (f.shape == vik::Shape::List && f.kind == vik::Kind::Int64) {
    return static_cast<const std::shared_ptr<std::vector<std::optional<int64_t>>>*>(slot)->get();
  }
  // Lists of strings and integers were handled above, so a list of records is left, and its table
  // helper reads the pointer without knowing the element type.
  if (f.shape == vik::Shape::List) return f.list->get(slot);
  return f.record->get(slot);
}

// Passes each setter a value living in a second record, then checks independence for scalars and
// pointer identity for everything else.
TEST(RecordConventions, SettersShareContainersAndRecordsAndCopyScalars) {
  for (const RecordEntry& entry : catalogue::Records()) {
    const vik::RecordInfo& info = entry.info();
    SCOPED_TRACE(info.name);
    for (size_t i = 0; i < info.fields.size(); ++i) {
      const vik::FieldInfo& f = info.fields[i];
      SCOPED_TRACE(f.name);
      Fresh r = fresh(entry);
      Arg arg = argFor(entry, f);
      // The setter is picked by the field's position in the table, so this index must match the
      // one used to look up the field.
      EXPECT_EQ(entry.set(r.record, i, arg.value), r.record) << "setters chain";
      void* mine = slotOf(f, r.record);
      // Relies on the order of the Kind enumerators: those up to Float64 count as scalars.
      // Reordering them would send fields down the wrong branch.
      const bool scalar = f.shape == vik::Shape::Single && f.kind <= vik::Kind::Float64;
      if (scalar) {
        // Taken after the setter ran but before the caller's value changes; the later comparison
        // depends on that order.
        const std::string before = vik::RecordString(info, r.record);
        // Changing the caller's variable leaves the record alone.
        switch (f.kind) {
          // Each case writes something other than what the setter received: "one" becomes "two",
          // false becomes true, 0 becomes 7. If the record still referred to the caller's value,
          // its text would change.
          case vik::Kind::String:
            *static_cast<std::optional<std::string>*>(arg.slot) = "two";
            break;
          case vik::Kind::Bool:
            *static_cast<std::optional<bool>*>(arg.slot) = true;
            break;
          case vik::Kind::Int32:
            *static_cast<std::optional<int32_t>*>(arg.slot) = 7;
            break;
          case vik::Kind::Int64:
            *static_cast<std::optional<int64_t>*>(arg.slot) = 7;
            break;
          case vik::Kind::Float32:
            *static_cast<std::optional<float>*>(arg.slot) = 7;
            break;
          case vik::Kind::Float64:
            *static_cast<std::optional<double>*>(arg.slot) = 7;
            break;
          default:
            break;
        }
        EXPECT_NE(mine, arg.slot);
        EXPECT_EQ(vik::RecordString(info, r.record), before);
        // A secret field prints as {} whether or not it was stored, so this check would say
        // nothing about it.
        if (!f.tags.secret) {
          EXPECT_NE(before, "{}") << "the setter stored a value";
        }
      } else {
        EXPECT_EQ(sharedTarget(f, mine), sharedTarget(f, arg.slot)) << "the setter shares it";
        // Two null pointers would also compare equal, so identity alone does not show that
        // something was stored.
        EXPECT_NE(sharedTarget(f, mine), nullptr);
      }
    }
  }
}

}  // namespace
}  // namespace zelsdk::client
