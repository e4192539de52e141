/*
 * Walks a record's field table and writes the record as JSON text. Both record entry points run
 * the same recursive pair, writeRecord and writeField, over one Writer: RecordString with
 * indentation and secrets dropped, RecordJSON compact with secrets kept. A field's shape and kind
 * decide which type its storage slot is cast to. The Writer's error is looked at once, after the
 * whole walk, so text from a failed walk is never returned.
 */
#include "vik/prettify.h"

#include "base/json/writer.h"
#include "base/text/text.h"
#include "vik/model_access.h"

namespace vik {

namespace {

using base::json::Writer;
using detail::ScalarList;
using detail::ScalarMap;
using detail::visitScalar;

// The bool test must come before the integer branches: std::is_signed_v<bool> is false, so a bool
// would otherwise reach Uint.
template <class T>
void writeScalar(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.Double(v, true);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Double(v, false);
  } else if constexpr (std::is_signed_v<T>) {
    w.Int(v);
  } else {
    w.Uint(v);
  }
}

// Declared early because writeField and writeRecord call each other for nested records.
void writeRecord(Writer& w, const RecordInfo& info, const void* record, bool withSecrets);

// Writes the member of one present field, or nothing when the text form leaves it out.
void writeField(Writer& w, const FieldInfo& f, const void* record, bool withSecrets) {
  if (f.tags.secret && !withSecrets) return;
  const void* slot = detail::fieldSlot(f, record);
  if (f.shape == Shape::List) {
    if (f.kind == Kind::Record) {
      const RecordInfo& nested = f.nested();
      const void* list = f.list->get(slot);
      const size_t n = list ? f.list->size(list) : 0;
      // Every branch decides on absence before it writes the key, since a key without a value
      // would break the JSON.
      if (n == 0) return;
      w.Key(f.WireKey());
      w.BeginArray();
      for (size_t i = 0; i < n; ++i) {
        const void* item = detail::listItem(f, list, i);
        if (item) {
          writeRecord(w, nested, item, withSecrets);
        } else {
          // A null element becomes null rather than being skipped, so the later elements keep
          // their positions.
          w.Null();
        }
      }
      w.EndArray();
      return;
    }
    // The cast relies on the table: visitScalar turns the kind into T, and the slot must hold
    // exactly that list type. Kinds it does not name come out as double.
    visitScalar(f.kind, [&](auto t) {
      using T = typename decltype(t)::type;
      const auto& list = *static_cast<const std::shared_ptr<ScalarList<T>>*>(slot);
      if (!list || list->empty()) return;
      w.Key(f.WireKey());
      w.BeginArray();
      for (const auto& item : *list) {
        if (item) {
          writeScalar(w, *item);
        } else {
          w.Null();
        }
      }
      w.EndArray();
    });
    return;
  }
  if (f.shape == Shape::Map) {
    visitScalar(f.kind, [&](auto t) {
      using T = typename decltype(t)::type;
      const auto& map = *static_cast<const std::shared_ptr<ScalarMap<T>>*>(slot);
      if (!map || map->empty()) return;
      w.Key(f.WireKey());
      w.BeginObject();
      for (const auto& [k, v] : *map) {
        w.Key(k);
        if (v) {
          writeScalar(w, *v);
        } else {
          w.Null();
        }
      }
      w.EndObject();
    });
    return;
  }
  switch (f.kind) {
    case Kind::Record: {
      if (const void* r = f.record->get(slot)) {
        w.Key(f.WireKey());
        writeRecord(w, f.nested(), r, withSecrets);
      }
      return;
    }
    case Kind::Bytes: {
      const auto& bytes = *static_cast<const std::shared_ptr<std::string>*>(slot);
      // Empty bytes count as absent here, just as a null pointer does.
      if (!bytes || bytes->empty()) return;
      w.Key(f.WireKey());
      w.String(base::text::Base64Encode(*bytes));
      return;
    }
    case Kind::Any: {
      const auto& v = *static_cast<const base::json::Value*>(slot);
      // A JSON null at the top of the field means absent; nulls deeper inside the value are left
      // to the Writer.
      if (v.IsNull()) return;
      w.Key(f.WireKey());
      w.Write(v);
      return;
    }
    case Kind::AnyMap: {
      const auto& map = *static_cast<const std::shared_ptr<base::json::Object>*>(slot);
      if (!map || map->empty()) return;
      w.Key(f.WireKey());
      w.BeginObject();
      for (const auto& [k, v] : *map) {
        w.Key(k);
        w.Write(v);
      }
      w.EndObject();
      return;
    }
    default:
      visitScalar(f.kind, [&](auto t) {
        using T = typename decltype(t)::type;
        const auto& v = *static_cast<const std::optional<T>*>(slot);
        // Only an unset optional is left out: false, 0 and "" are still written.
        if (!v) return;
        w.Key(f.WireKey());
        writeScalar(w, *v);
      });
  }
}

void writeRecord(Writer& w, const RecordInfo& info, const void* record, bool withSecrets) {
  w.BeginObject();
  for (const FieldInfo& f : info.fields) writeField(w, f, record, withSecrets);
  w.EndObject();
}

}  // namespace

std::string Prettify(const base::json::Value& v) {
  auto text = base::json::WriteIndented(v, "   ");
  return text ? std::move(*text) : std::string();
}

std::string RecordString(const RecordInfo& info, const void* record) {
  base::json::WriteOptions options;
  options.indent = "   ";
  Writer w(options);
  writeRecord(w, info, record, false);
  // One non-finite number anywhere in the tree discards the whole text, not just its field.
  if (w.error()) return std::string();
  return w.Take();
}

base::Result<std::string> RecordJSON(const RecordInfo& info, const void* record) {
  Writer w;
  writeRecord(w, info, record, true);
  if (w.error()) return base::Fail(w.error());
  return w.Take();
}

}  // namespace vik
