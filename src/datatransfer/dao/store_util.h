// What the stores share: the mapping of database failures to the store's named errors, the
// checked ordering text, condition binding and the tracing seam.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "datatransfer/dao/options.h"
#include "datatransfer/dao/record_table.h"
#include "datatransfer/dao/sqlite.h"
#include "datatransfer/dao/transfer_db.h"

namespace datatransfer::dao {

// A key clash becomes ErrorTaskAlreadyExisted; anything else is returned as it is. (A lookup
// that finds no row is answered ErrorTaskNotFound where it happens.)
base::Error parseError(const base::Error& err);

// " ORDER BY "col" ASC|DESC" for an ordering that names one column of `schema`, alone or
// followed by one blank and "asc" or "desc"; empty for no ordering; ErrInvalidOrderBy for
// anything else.
base::Result<std::string> orderByClause(const TableSchema& schema,
                                        const std::optional<std::string>& orderBy);

void bindValue(sqlite::Statement& st, int index, const ColumnValue& v);

// Binds " LIMIT ? OFFSET ?" at `index`: no limit at 0 or below, no offset below 1.
inline void bindPage(sqlite::Statement& st, int index, const BaseListOption& option) {
  st.BindInt64(index, option.Limit > 0 ? option.Limit : -1);
  st.BindInt64(index + 1, option.Offset > 0 ? option.Offset : 0);
}

// Steps `st` to its end, appending a record per row.
template <class R>
base::Error scanRows(sqlite::Statement& st, const Table<R>& table, std::vector<R>& out) {
  for (;;) {
    auto row = st.Step();
    if (!row) return row.error();
    if (!*row) return {};
    if (base::Error err = table.Scan(st, out.emplace_back())) return err;
  }
}

// Runs `f(conn)` on a connection of `db`'s pool.
template <class F>
base::Error withConnection(const TransferDB& db, F&& f) {
  auto conn = db.Pool().Acquire();
  if (!conn) return conn.error();
  return f(**conn);
}

// Runs `f()` inside a transaction of `kind` on `conn`: committed when `f` succeeds, rolled
// back when it fails.
template <class F>
base::Error inTransaction(sqlite::Connection& conn, sqlite::Transaction::Kind kind, F&& f) {
  auto tx = sqlite::Transaction::Begin(conn, kind);
  if (!tx) return tx.error();
  if (base::Error err = f()) return err;
  return tx->Commit();
}

// Runs a statement without rows, binding `bind(statement)` first.
template <class Bind>
base::Error runStatement(sqlite::Connection& conn, std::string_view sql, Bind&& bind) {
  auto st = conn.Prepare(sql);
  if (!st) return st.error();
  bind(**st);
  return (*st)->Run();
}

// Marks a traced operation of a store. The span helper of the logging layer is not in this
// tree yet; when it is, this opens the span named `name` (before the store's lock is taken)
// and ends it when the operation returns.
class OperationSpan {
 public:
  OperationSpan(const base::Context& ctx, std::string_view name) {
    (void)ctx;
    (void)name;
  }
  OperationSpan(const OperationSpan&) = delete;
  OperationSpan& operator=(const OperationSpan&) = delete;
};

}  // namespace datatransfer::dao
