// One table per record kind, described once: the column list (name, record field, key) drives
// the table's creation, its growing migration, the statement texts, binding and scanning.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "datatransfer/dao/options.h"
#include "datatransfer/dao/sqlite.h"
#include "datatransfer/dao/time_text.h"
#include "datatransfer/model/history_entry.h"
#include "datatransfer/model/scan_task.h"
#include "datatransfer/model/task_state.h"
#include "datatransfer/model/time.h"
#include "datatransfer/model/transfer_part.h"
#include "datatransfer/model/transfer_task.h"

namespace datatransfer::dao {

// The column types the store writes: text, integer, numeric (booleans as 1 and 0) and
// datetime (the time text of time_text.h).
enum class ColumnType { Text, Integer, Numeric, Datetime };

struct ColumnSpec {
  std::string name;
  ColumnType type;
  bool key = false;    // part of the primary key
  bool rowid = false;  // given by the database on insert (the history id)
  // The value, an expression over the row's other columns, that the rows a table holds when the
  // column is added to it take; empty: none (NULL, read as the field's zero value).
  std::string addedAs;
};

// What the table looks like, whatever the record type.
struct TableSchema {
  std::string name;
  std::vector<ColumnSpec> columns;
  std::vector<std::string> indexes;  // CREATE INDEX IF NOT EXISTS statements

  bool HasColumn(std::string_view column) const;
  // "name" quoted as an identifier.
  static std::string Quote(std::string_view name);
  // "a","b",... of every column, optionally prefixed by an alias and a point.
  std::string ColumnList(std::string_view alias = {}) const;
  std::string CreateSql() const;
  // Every column but a rowid one, in order.
  std::string InsertSql() const;
  // The insert that leaves a row with the same key alone.
  std::string InsertOrIgnoreSql() const;
  // The insert that replaces every column of a row with the same key.
  std::string UpsertSql() const;
  std::string SelectSql() const;
};

// Creates the table when missing and adds every column it lacks (nothing is dropped or
// changed), then makes its indexes; one write transaction on `conn`.
base::Error Migrate(sqlite::Connection& conn, const TableSchema& schema);

template <class R>
using FieldRef =
    std::variant<std::string R::*, int64_t R::*, uint64_t R::*, uint32_t R::*, bool R::*,
                 model::Time R::*, model::TaskState R::*, model::TransferAction R::*>;

template <class R>
struct ColumnOf {
  ColumnSpec spec;
  FieldRef<R> field;
};

template <class R>
class Table {
 public:
  explicit Table(std::string name, std::vector<ColumnOf<R>> columns,
                 std::vector<std::string> indexes = {})
      : columns_(std::move(columns)) {
    schema_.name = std::move(name);
    for (const auto& c : columns_) schema_.columns.push_back(c.spec);
    schema_.indexes = std::move(indexes);
    insert_ = schema_.InsertSql();
    insertOrIgnore_ = schema_.InsertOrIgnoreSql();
    upsert_ = schema_.UpsertSql();
    select_ = schema_.SelectSql();
  }

  const TableSchema& Schema() const { return schema_; }
  const std::string& Name() const { return schema_.name; }
  const std::string& Insert() const { return insert_; }
  const std::string& InsertOrIgnore() const { return insertOrIgnore_; }
  const std::string& Upsert() const { return upsert_; }
  // SELECT <every column> FROM "table"; conditions follow.
  const std::string& Select() const { return select_; }

  // Binds the insert's parameters from `r`, from parameter 1 on; returns the next index.
  int BindInsert(sqlite::Statement& st, const R& r) const {
    int index = 1;
    for (const auto& c : columns_) {
      if (c.spec.rowid) continue;
      bindField(st, index++, r, c.field);
    }
    return index;
  }

  // Fills `r` from a row of Select(), columns from `first` on.
  base::Error Scan(const sqlite::Statement& st, R& r, int first = 0) const {
    int col = first;
    for (const auto& c : columns_) {
      if (auto err = readField(st, col, r, c); err) return err;
      ++col;
    }
    return {};
  }

  // Whether the field of `r` that `column` keeps equals `value`, as the store compares the
  // column with it; false for a column the table lacks or a value of another type.
  bool Holds(const R& r, std::string_view column, const ColumnValue& value) const {
    for (const auto& c : columns_) {
      if (c.spec.name != column) continue;
      return std::visit(
          [&](auto member) {
            using T = std::remove_cvref_t<decltype(r.*member)>;
            const T& v = r.*member;
            if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, model::Time>) {
              const T* want = std::get_if<T>(&value);
              return want != nullptr && *want == v;
            } else {
              const int64_t* want = std::get_if<int64_t>(&value);
              if constexpr (std::is_same_v<T, bool>) {
                return want != nullptr && *want == (v ? 1 : 0);
              } else {
                return want != nullptr && *want == static_cast<int64_t>(v);
              }
            }
          },
          c.field);
    }
    return false;
  }

  static ColumnType TypeOf(const FieldRef<R>& f) {
    return std::visit(
        [](auto member) {
          using T = std::remove_cvref_t<decltype(std::declval<R&>().*member)>;
          if constexpr (std::is_same_v<T, std::string>)
            return ColumnType::Text;
          else if constexpr (std::is_same_v<T, bool>)
            return ColumnType::Numeric;
          else if constexpr (std::is_same_v<T, model::Time>)
            return ColumnType::Datetime;
          else
            return ColumnType::Integer;
        },
        f);
  }

 private:
  static void bindField(sqlite::Statement& st, int index, const R& r, const FieldRef<R>& f) {
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(r.*member)>;
          const T& v = r.*member;
          if constexpr (std::is_same_v<T, std::string>)
            st.BindText(index, v);
          else if constexpr (std::is_same_v<T, bool>)
            st.BindInt64(index, v ? 1 : 0);
          else if constexpr (std::is_same_v<T, model::Time>)
            st.BindText(index, FormatTimeText(v));
          else
            st.BindInt64(index, static_cast<int64_t>(v));  // uint64 keeps its bits
        },
        f);
  }

  // A NULL cell (a column added to existing rows) reads as the empty value.
  static base::Error readField(const sqlite::Statement& st, int col, R& r, const ColumnOf<R>& c) {
    return std::visit(
        [&](auto member) -> base::Error {
          using T = std::remove_cvref_t<decltype(r.*member)>;
          T& v = r.*member;
          if (st.IsNull(col)) {
            v = T{};
            return {};
          }
          if constexpr (std::is_same_v<T, std::string>) {
            v.assign(st.Text(col));
          } else if constexpr (std::is_same_v<T, bool>) {
            v = st.Int64(col) != 0;
          } else if constexpr (std::is_same_v<T, model::Time>) {
            auto t = ParseTimeText(st.Text(col));
            if (!t) return base::Wrapf(t.error(), "column {}", c.spec.name);
            v = *t;
          } else {
            v = static_cast<T>(st.Int64(col));
          }
          return {};
        },
        c.field);
  }

  TableSchema schema_;
  std::vector<ColumnOf<R>> columns_;
  std::string insert_, insertOrIgnore_, upsert_, select_;
};

// A column of record R: its name, the field it keeps and whether it is (part of) the key.
template <class R, class M>
ColumnOf<R> Col(std::string name, M R::*field, bool key = false, bool rowid = false) {
  FieldRef<R> ref = field;
  return ColumnOf<R>{ColumnSpec{std::move(name), Table<R>::TypeOf(ref), key, rowid, {}}, ref};
}

// A column added to a table that may hold rows already: those rows take the value of the SQL
// expression `addedAs` over their other columns (see ColumnSpec::addedAs).
template <class R, class M>
ColumnOf<R> AddedCol(std::string name, M R::*field, std::string addedAs) {
  ColumnOf<R> c = Col(std::move(name), field);
  c.spec.addedAs = std::move(addedAs);
  return c;
}

// The tables of the five record kinds.
const Table<model::TransferTask>& TaskTable();
const Table<model::TransferPart>& PartTable();
const Table<model::UploadScanTask>& UploadScanTable();
const Table<model::DownloadScanTask>& DownloadScanTable();
const Table<model::HistoryEntry>& HistoryTable();

template <class R>
const Table<R>& TableOf();
template <>
inline const Table<model::TransferTask>& TableOf() {
  return TaskTable();
}
template <>
inline const Table<model::TransferPart>& TableOf() {
  return PartTable();
}
template <>
inline const Table<model::UploadScanTask>& TableOf() {
  return UploadScanTable();
}
template <>
inline const Table<model::DownloadScanTask>& TableOf() {
  return DownloadScanTable();
}
template <>
inline const Table<model::HistoryEntry>& TableOf() {
  return HistoryTable();
}

}  // namespace datatransfer::dao
