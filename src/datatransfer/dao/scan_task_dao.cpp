/*
 * Stores folder-scan rows with SQL built from the row type's table description. Each operation
 * takes the lock, shared for reads and exclusive for writes, and does its database work on a
 * connection borrowed through withConnection. On failure the raw error goes to the log, while the
 * caller gets what parseError makes of it. The templates are instantiated here for the two scan
 * record types, and the factory functions at the end open the database and hand it to a new store.
 */
#include "datatransfer/dao/scan_task_dao.h"

#include <fmt/format.h>

#include <mutex>

#include "base/log/field.h"
#include "datatransfer/dao/record_table.h"
#include "datatransfer/dao/sqlite.h"
#include "datatransfer/dao/store_util.h"

namespace datatransfer::dao {

namespace {

using sqlite::Connection;

template <class Row>
std::string quotedTable() {
  return TableSchema::Quote(TableOf<Row>().Name());
}

}  // namespace

template <class Row>
ScanTaskDao<Row>::ScanTaskDao(std::shared_ptr<TransferDB> db, base::log::LoggerPtr logger)
    : db_(std::move(db)), logger_(std::move(logger)) {}

template <class Row>
base::Error ScanTaskDao<Row>::InsertScanTask(const base::Context&, Row& task) {
  std::unique_lock lock(daoLock_);
  // Both fields must be set before BindInsert reads the record. They stay changed in the caller's
  // record when the insert fails, for example on a duplicate ID.
  task.TaskID = task.GetTaskID();
  task.CreateTime = model::Time::Now();
  const auto& table = TableOf<Row>();
  base::Error err = withConnection(*db_, [&](Connection& conn) {
    return runStatement(conn, table.Insert(),
                        [&](sqlite::Statement& st) { table.BindInsert(st, task); });
  });
  if (err) {
    logger_->Errorf("FailToInsertTransferTask", {base::log::Error(err)});
    return parseError(err);
  }
  return {};
}

template <class Row>
base::Error ScanTaskDao<Row>::DeleteScanTask(const base::Context&, const Row& task) {
  std::unique_lock lock(daoLock_);
  base::Error err = withConnection(*db_, [&](Connection& conn) {
    // The row is found by the TaskID field as it stands, not by a fresh GetTaskID, so a record
    // that was neither inserted nor loaded needs its TaskID set first.
    return runStatement(conn,
                        fmt::format(R"(DELETE FROM {} WHERE "task_id"=?)", quotedTable<Row>()),
                        [&](sqlite::Statement& st) { st.BindText(1, task.TaskID); });
  });
  if (err) {
    logger_->Errorf("FailToDeleteScanTask", {base::log::Error(err)});
    return parseError(err);
  }
  return {};
}

template <class Row>
base::Error ScanTaskDao<Row>::DeleteAll(const base::Context& ctx) {
  OperationSpan span(ctx, "DeleteAll");
  std::unique_lock lock(daoLock_);
  base::Error err = withConnection(*db_, [&](Connection& conn) {
    return conn.Exec(fmt::format("DELETE FROM {}", quotedTable<Row>()));
  });
  if (err) {
    logger_->Errorf("FailedToDeleteAllTask", {base::log::Error(err)});
    return parseError(err);
  }
  return {};
}

template <class Row>
base::Result<Row> ScanTaskDao<Row>::GetScanTask(const base::Context&, const std::string& taskID) {
  std::shared_lock lock(daoLock_);
  Row row;
  // Keeps a missing row apart from a database failure, since the lambda returns no error when the
  // query works but finds nothing. ErrorTaskNotFound is filled in afterwards, and a real error
  // takes precedence over it.
  bool found = false;
  const auto& table = TableOf<Row>();
  base::Error err = withConnection(*db_, [&](Connection& conn) -> base::Error {
    auto st = conn.Prepare(table.Select() + R"( WHERE "task_id"=? LIMIT 1)");
    if (!st) return st.error();
    (*st)->BindText(1, taskID);
    auto step = (*st)->Step();
    if (!step) return step.error();
    if (!*step) return {};
    found = true;
    return table.Scan(**st, row);
  });
  if (!err && !found) err = ErrorTaskNotFound;
  if (err) {
    logger_->Errorf("FailToGetTransferTask", {base::log::Error(err)});
    return base::Fail(parseError(err));
  }
  return row;
}

template <class Row>
base::Result<std::vector<Row>> ScanTaskDao<Row>::ListScanTask(const base::Context&,
                                                              const ListTaskOption& option) {
  std::shared_lock lock(daoLock_);
  const auto& table = TableOf<Row>();
  std::vector<Row> rows;
  // A sort column cannot be a bound parameter, so the order text becomes part of the SQL and goes
  // through orderByClause with the table's schema first. A refused order is logged and returned
  // without borrowing a connection.
  auto order = orderByClause(table.Schema(), option.OrderBy);
  base::Error err = order ? base::Error() : order.error();
  if (!err) {
    std::string sql = table.Select();
    if (option.state()) sql += R"( WHERE "state"=?)";
    sql += *order + " LIMIT ? OFFSET ?";
    err = withConnection(*db_, [&](Connection& conn) -> base::Error {
      auto st = conn.Prepare(sql);
      if (!st) return st.error();
      // Parameter numbers depend on the filter: with a state, the state is 1 and the page values
      // start at 2; without one they start at 1.
      int i = 1;
      if (option.state()) (*st)->BindInt64(i++, *option.state());
      bindPage(**st, i, option);
      return scanRows(**st, table, rows);
    });
  }
  if (err) {
    logger_->Errorf("FailToListTransferTask", {base::log::Error(err)});
    return base::Fail(parseError(err));
  }
  return rows;
}

template <class Row>
base::Error ScanTaskDao<Row>::UpdateTask(const base::Context&, const std::string& taskID,
                                         const UpdateTaskOption& option) {
  std::unique_lock lock(daoLock_);
  // Column names come from the literals below and values are bound in the same order. State and
  // IsPaused together give SET "state"=?,"is_paused"=? with parameters 1 and 2, and the task ID
  // takes 3.
  std::vector<std::pair<std::string_view, ColumnValue>> sets;
  if (option.State) sets.emplace_back("state", int64_t{*option.State});
  if (option.Error) sets.emplace_back("error", *option.Error);
  if (option.IsPaused) sets.emplace_back("is_paused", *option.IsPaused);
  // An UPDATE with an empty SET list is not valid SQL, so an option with none of these fields ends
  // here as a success.
  if (sets.empty()) return {};
  std::string sql = fmt::format("UPDATE {} SET ", quotedTable<Row>());
  for (size_t i = 0; i < sets.size(); ++i) {
    sql += fmt::format("{}{}=?", i ? "," : "", TableSchema::Quote(sets[i].first));
  }
  sql += R"( WHERE "task_id"=?)";
  base::Error err = withConnection(*db_, [&](Connection& conn) {
    return runStatement(conn, sql, [&](sqlite::Statement& st) {
      int i = 1;
      for (const auto& s : sets) bindValue(st, i++, s.second);
      st.BindText(i, taskID);
    });
  });
  if (err) {
    logger_->Errorf("FailToUpdateTask", {base::log::Error(err)});
    return parseError(err);
  }
  return {};
}

template <class Row>
base::Error ScanTaskDao<Row>::ResumeAll(const base::Context&) {
  std::unique_lock lock(daoLock_);
  base::Error err = withConnection(*db_, [&](Connection& conn) {
    // Matches the value 1 exactly, so a row whose is_paused is 2 keeps it.
    return conn.Exec(
        fmt::format(R"(UPDATE {} SET "is_paused"=0 WHERE "is_paused"=1)", quotedTable<Row>()));
  });
  if (err) {
    logger_->Errorf("FailToUpdateTask", {base::log::Error(err)});
    return parseError(err);
  }
  return {};
}

// The member bodies live in this source file, so another row type needs its own instantiation here
// and an extern declaration in the header.
template class ScanTaskDao<model::UploadScanTask>;
template class ScanTaskDao<model::DownloadScanTask>;

namespace {

template <class Row>
base::Result<std::unique_ptr<ScanTaskDao<Row>>> newScanTaskDao(const std::string& dbPath,
                                                               base::log::LoggerPtr logger) {
  // A database that fails to open ends the call with that error, before any store is built.
  auto db = NewTransferDB(dbPath, Row::TableName(), Row{});
  if (!db) return base::Fail(db.error());
  return std::make_unique<ScanTaskDao<Row>>(std::move(*db), std::move(logger));
}

}  // namespace

base::Result<std::unique_ptr<UploadScanTaskDao>> NewUploadScanTaskDao(const std::string& dbPath,
                                                                      base::log::LoggerPtr logger) {
  return newScanTaskDao<model::UploadScanTask>(dbPath, std::move(logger));
}

base::Result<std::unique_ptr<DownloadScanTaskDao>> NewDownloadScanTaskDao(
    const std::string& dbPath, base::log::LoggerPtr logger) {
  return newScanTaskDao<model::DownloadScanTask>(dbPath, std::move(logger));
}

}  // namespace datatransfer::dao
