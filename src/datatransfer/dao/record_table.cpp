/*
 * Turns a table's column list into SQL text and brings an existing database up to that list. The
 * insert and select texts walk the columns in the same order as Table's binding and scanning, so a
 * column's place in the list is what ties a placeholder or result cell to a record field. Migrate
 * reads which columns the database has, then creates the table or adds and fills what is missing,
 * and makes the indexes, inside one write transaction.
 */
#include "datatransfer/dao/record_table.h"

#include <fmt/format.h>

#include <set>

namespace datatransfer::dao {

namespace {

std::string_view typeName(ColumnType t) {
  switch (t) {
    case ColumnType::Text:
      return "text";
    case ColumnType::Integer:
      return "integer";
    case ColumnType::Numeric:
      return "numeric";
    case ColumnType::Datetime:
      return "datetime";
  }
  return "text";
}

// The result goes between the parentheses of PRIMARY KEY and ON CONFLICT, where SQLite rejects an
// empty list, so a schema needs at least one key column.
std::string keyList(const TableSchema& s) {
  std::string out;
  for (const auto& c : s.columns) {
    if (!c.key) continue;
    if (!out.empty()) out += ',';
    out += TableSchema::Quote(c.name);
  }
  return out;
}

// Leaves out rowid columns just as BindInsert does, which keeps placeholders and bound values in
// step. Table t with rowid column id and columns a and b gives INSERT INTO "t" ("a","b") VALUES
// (?,?).
std::string insertHead(const TableSchema& s) {
  std::string cols, marks;
  for (const auto& c : s.columns) {
    if (c.rowid) continue;
    if (!cols.empty()) {
      cols += ',';
      marks += ',';
    }
    cols += TableSchema::Quote(c.name);
    marks += '?';
  }
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", TableSchema::Quote(s.name), cols, marks);
}

}  // namespace

bool TableSchema::HasColumn(std::string_view column) const {
  for (const auto& c : columns) {
    if (c.name == column) return true;
  }
  return false;
}

std::string TableSchema::Quote(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    // Doubling an inner quote keeps it from ending the identifier: a"b becomes "a""b".
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

std::string TableSchema::ColumnList(std::string_view alias) const {
  std::string out;
  for (const auto& c : columns) {
    if (!out.empty()) out += ',';
    if (!alias.empty()) {
      out += alias;
      out += '.';
    }
    out += Quote(c.name);
  }
  return out;
}

std::string TableSchema::CreateSql() const {
  std::string out = fmt::format("CREATE TABLE IF NOT EXISTS {} (", Quote(name));
  for (const auto& c : columns) {
    out += fmt::format("{} {},", Quote(c.name), typeName(c.type));
  }
  out += fmt::format("PRIMARY KEY ({}))", keyList(*this));
  return out;
}

std::string TableSchema::InsertSql() const { return insertHead(*this); }

std::string TableSchema::InsertOrIgnoreSql() const {
  return fmt::format("{} ON CONFLICT ({}) DO NOTHING", insertHead(*this), keyList(*this));
}

std::string TableSchema::UpsertSql() const {
  std::string sets;
  for (const auto& c : columns) {
    if (c.key || c.rowid) continue;
    if (!sets.empty()) sets += ',';
    sets += fmt::format("{0}=excluded.{0}", Quote(c.name));
  }
  // With nothing but key and rowid columns there is nothing to set, and DO UPDATE SET with an
  // empty list would not parse.
  if (sets.empty()) return InsertOrIgnoreSql();
  return fmt::format("{} ON CONFLICT ({}) DO UPDATE SET {}", insertHead(*this), keyList(*this),
                     sets);
}

std::string TableSchema::SelectSql() const {
  return fmt::format("SELECT {} FROM {}", ColumnList(), Quote(name));
}

base::Error Migrate(sqlite::Connection& conn, const TableSchema& schema) {
  auto tx = sqlite::Transaction::Begin(conn, sqlite::Transaction::Kind::Write);
  if (!tx) return base::Wrapf(tx.error(), "migrate table {}", schema.name);

  std::set<std::string, std::less<>> present;
  {
    auto st = conn.Prepare(fmt::format("PRAGMA table_info({})", TableSchema::Quote(schema.name)));
    if (!st) return base::Wrapf(st.error(), "migrate table {}", schema.name);
    for (;;) {
      auto row = (*st)->Step();
      if (!row) return base::Wrapf(row.error(), "migrate table {}", schema.name);
      if (!*row) break;
      // Column 1 of table_info is the column's name. The set keeps a copy because the next Step
      // invalidates the view.
      present.emplace((*st)->Text(1));
    }
  }

  // table_info yields no rows for a table that does not exist.
  if (present.empty()) {
    if (auto err = conn.Exec(schema.CreateSql())) {
      return base::Wrapf(err, "create table {}", schema.name);
    }
  } else {
    for (const auto& c : schema.columns) {
      if (present.contains(c.name)) continue;
      if (c.key) {
        // A key cannot be added to a table that has rows; such a file is not ours.
        return base::Errorf("migrate table {}: key column {} missing", schema.name, c.name);
      }
      if (auto err = conn.Exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}",
                                           TableSchema::Quote(schema.name),
                                           TableSchema::Quote(c.name), typeName(c.type)))) {
        return base::Wrapf(err, "add column {}.{}", schema.name, c.name);
      }
      if (c.addedAs.empty()) continue;
      // Runs in the same pass that adds the column, so a later Migrate finds the column present
      // and leaves its values alone.
      if (auto err = conn.Exec(fmt::format("UPDATE {} SET {}=({})", TableSchema::Quote(schema.name),
                                           TableSchema::Quote(c.name), c.addedAs))) {
        return base::Wrapf(err, "fill column {}.{}", schema.name, c.name);
      }
    }
  }
  for (const auto& index : schema.indexes) {
    if (auto err = conn.Exec(index)) return base::Wrapf(err, "index table {}", schema.name);
  }
  // An earlier error return leaves the transaction to its destructor, which rolls back, so no
  // half-added columns remain.
  if (auto err = tx->Commit()) return base::Wrapf(err, "migrate table {}", schema.name);
  return {};
}

}  // namespace datatransfer::dao
