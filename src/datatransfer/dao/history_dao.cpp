/*
 * Keeps the rows of one SQLite "history" table: inserts, filtered listing, deletion by id or end
 * time, and an existence check. NewHistoryDao makes the store and trims the table before a caller
 * holds the object. The public methods then follow one path: take daoLock_, shared for reads and
 * exclusive for writes, run one statement through withConnection, and on failure log the error and
 * return it. Caller values are bound as parameters; only the ordering enters the SQL text.
 */
#include "datatransfer/dao/history_dao.h"

#include <fmt/format.h>

#include <mutex>

#include "base/log/field.h"
#include "base/log/log.h"
#include "datatransfer/dao/record_table.h"
#include "datatransfer/dao/sqlite.h"
#include "datatransfer/dao/store_util.h"
#include "datatransfer/dao/time_text.h"

namespace datatransfer::dao {

namespace {

using model::HistoryEntry;
using sqlite::Connection;

// Reads the first column of the first row. A NULL there counts as a failure like a missing row,
// which matters for MAX: over an empty table it yields one row holding NULL.
base::Result<int64_t> scalar(Connection& conn, std::string_view sql) {
  auto st = conn.Prepare(sql);
  if (!st) return base::Fail(st.error());
  auto row = (*st)->Step();
  if (!row) return base::Fail(row.error());
  if (!*row || (*st)->IsNull(0)) return base::Fail(base::NewError("no row"));
  return (*st)->Int64(0);
}

}  // namespace

HistoryDao::HistoryDao(std::shared_ptr<TransferDB> db, base::log::LoggerPtr logger)
    : db_(std::move(db)), logger_(std::move(logger)) {}

base::Result<std::unique_ptr<HistoryDao>> NewHistoryDao(const std::string& dbPath,
                                                        base::log::LoggerPtr logger) {
  auto db = NewTransferDB(dbPath, "history", HistoryEntry{});
  if (!db) return base::Fail(db.error());
  auto dao = std::make_unique<HistoryDao>(std::move(*db), std::move(logger));
  // A failed trim is only logged, so the store still opens with its history untrimmed.
  dao->trimAtOpen();
  return dao;
}

void HistoryDao::trimAtOpen() {
  std::unique_lock lock(daoLock_);
  auto conn = db_->Pool().Acquire();
  if (!conn) {
    base::log::Warnf("GetHistoryCountFailed", {base::log::Error(conn.error())});
    return;
  }
  auto count = scalar(**conn, R"(SELECT COUNT(*) FROM "history")");
  if (!count) {
    base::log::Warnf("GetHistoryCountFailed", {base::log::Error(count.error())});
    return;  // taken as 0: nothing to trim
  }
  // The threshold looks at the number of rows, while the delete below goes by id.
  if (*count < kHistoryTrimThreshold) return;
  int64_t deleted = 0;
  auto largest = scalar(**conn, R"(SELECT MAX("id") FROM "history")");
  if (!largest) {
    base::log::Warnf("GetHistoryCountFailed", {base::log::Error(largest.error())});
  } else {
    // With a largest id of 50,000 this deletes ids up to 40,000 and leaves 40,001 to 50,000. Gaps
    // in the ids mean fewer than 10,000 rows remain.
    base::Error err =
        runStatement(**conn, R"(DELETE FROM "history" WHERE "id"<=?)",
                     [&](sqlite::Statement& st) { st.BindInt64(1, *largest - kHistoryKeptIDs); });
    // SQLite counts changes per connection, so this has to ask the connection that ran the delete,
    // before it runs another one.
    if (!err) deleted = (*conn)->Changes();
  }
  base::log::Infof("Deleted history Count", {base::log::Int64("DeleteRows", deleted)});
}

base::Result<HistoryEntry> HistoryDao::InsertHistory(const base::Context&, HistoryEntry history) {
  std::unique_lock lock(daoLock_);
  const auto& table = HistoryTable();
  base::Error err = withConnection(*db_, [&](Connection& conn) {
    base::Error e = runStatement(conn, table.Insert(),
                                 [&](sqlite::Statement& st) { table.BindInsert(st, history); });
    // The last row id also belongs to the connection, so it is read inside the callback. It goes
    // into the by-value copy that is returned; the caller's own entry stays as it was.
    if (!e) history.ID = static_cast<uint32_t>(conn.LastInsertRowID());
    return e;
  });
  if (err) {
    logger_->Errorf("FailToInsertHistory", {base::log::Error(err)});
    return base::Fail(err);
  }
  return history;
}

base::Result<std::vector<HistoryEntry>> HistoryDao::ListHistory(const base::Context&,
                                                                const ListHistoryOption& option) {
  std::shared_lock lock(daoLock_);
  const auto& table = HistoryTable();
  std::vector<HistoryEntry> rows;
  // A column name cannot be a bound parameter, so the ordering is checked against the table's
  // schema before it is joined to the SQL. A refusal skips the query and takes the shared error
  // path below.
  auto order = orderByClause(table.Schema(), option.OrderBy);
  base::Error err = order ? base::Error() : order.error();
  if (!err) {
    // The constant condition lets each filter below be appended as an AND, whichever of them are
    // set.
    std::string sql = table.Select() + " WHERE 1";
    if (option.State) sql += R"( AND "state"=?)";
    if (option.FromTime) sql += R"( AND "end_time">=?)";
    if (option.ToTime) sql += R"( AND "end_time"<?)";
    sql += *order + " LIMIT ? OFFSET ?";
    err = withConnection(*db_, [&](Connection& conn) -> base::Error {
      auto st = conn.Prepare(sql);
      if (!st) return st.error();
      // Parameters are numbered in the order the filters were appended, so both runs of ifs must
      // stay in step. With State and ToTime alone, State is 1, ToTime is 2 and the page values
      // start at 3.
      int i = 1;
      if (option.State) (*st)->BindInt64(i++, *option.State);
      if (option.FromTime) (*st)->BindText(i++, FormatTimeText(*option.FromTime));
      if (option.ToTime) (*st)->BindText(i++, FormatTimeText(*option.ToTime));
      bindPage(**st, i, option);
      return scanRows(**st, table, rows);
    });
  }
  if (err) {
    logger_->Errorf("FailToListHistory", {base::log::Error(err)});
    return base::Fail(err);
  }
  return rows;
}

base::Error HistoryDao::ClearHistory(const base::Context&, const std::string&, const std::string&,
                                     const ClearOption& option) {
  std::unique_lock lock(daoLock_);
  // With neither bound set the condition stays a bare 1 and the whole table is emptied.
  std::string sql = R"(DELETE FROM "history" WHERE 1)";
  if (option.fromTime()) sql += R"( AND "end_time">=?)";
  if (option.toTime()) sql += R"( AND "end_time"<?)";
  base::Error err = withConnection(*db_, [&](Connection& conn) {
    return runStatement(conn, sql, [&](sqlite::Statement& st) {
      int i = 1;
      if (option.fromTime()) st.BindText(i++, FormatTimeText(*option.fromTime()));
      if (option.toTime()) st.BindText(i++, FormatTimeText(*option.toTime()));
    });
  });
  if (err) {
    logger_->Errorf("FailToClearHistory", {base::log::Error(err)});
    return err;
  }
  return {};
}

base::Error HistoryDao::DeleteHistory(const base::Context&, uint32_t id) {
  std::unique_lock lock(daoLock_);
  base::Error err = withConnection(*db_, [&](Connection& conn) {
    return runStatement(conn, R"(DELETE FROM "history" WHERE "id"=?)",
                        [&](sqlite::Statement& st) { st.BindInt64(1, id); });
  });
  if (err) {
    logger_->Errorf("FailToDeleteHistory", {base::log::Error(err)});
    return err;
  }
  return {};
}

base::Result<bool> HistoryDao::HasHistory(const base::Context&, const HistoryEntry& entry) {
  std::shared_lock lock(daoLock_);
  bool found = false;
  base::Error err = withConnection(*db_, [&](Connection& conn) -> base::Error {
    auto st = conn.Prepare(
        R"(SELECT 1 FROM "history" WHERE "action"=? AND "local_path"=? AND "cloud_file_id"=? )"
        R"(AND "end_time"=? LIMIT 1)");
    if (!st) return st.error();
    (*st)->BindText(1, entry.Action);
    (*st)->BindText(2, entry.LocalPath);
    (*st)->BindText(3, entry.CloudFileID);
    (*st)->BindText(4, FormatTimeText(entry.EndTime));
    auto row = (*st)->Step();
    if (!row) return row.error();
    // Finding no row is an ordinary false; only a failed step is an error.
    found = *row;
    return {};
  });
  if (err) {
    logger_->Errorf("FailToListHistory", {base::log::Error(err)});
    return base::Fail(err);
  }
  return found;
}

}  // namespace datatransfer::dao
