/*
 * Stores transfer tasks and their parts in the SQLite tables task and part, which are tied by
 * action_id. Task methods run under daoLock_, shared for reads and exclusive for writes, then
 * borrow a connection and open a transaction where several statements must agree. The same lock
 * guards two values in memory: the running totals, and the mark that makes newly stored tasks
 * paused. The part methods do not take that lock, as each of them is a single statement. An update
 * option becomes SQL on one path and changes a task in memory on another, so a field added to one
 * path is needed in the other too.
 */
#include "datatransfer/dao/file_transfer_task_dao.h"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <unordered_map>

#include "base/json/writer.h"
#include "base/log/field.h"
#include "datatransfer/dao/record_table.h"
#include "datatransfer/dao/sqlite.h"
#include "datatransfer/dao/store_util.h"
#include "datatransfer/dao/time_text.h"

namespace datatransfer::dao {

namespace {

using model::PartList;
using model::PartPtr;
using model::TransferPart;
using model::TransferTask;
using sqlite::Connection;
using Kind = sqlite::Transaction::Kind;

// Parts of listed tasks are loaded this many action IDs per statement; the schedulers pull 50
// tasks at a time, so one statement serves a pull.
constexpr int kPartBatch = 50;

// The text is put together on the first call and kept, and callers hold a reference to it. Parts
// come back in ascending part number, and callers pass that order on without sorting again.
const std::string& partsOfActionSql() {
  static const std::string sql =
      PartTable().Select() + R"( WHERE "action_id"=? ORDER BY "part_number")";
  return sql;
}

// The number of marks is fixed at kPartBatch, so one text serves full and partly filled batches
// alike, and a short batch has to fill its spare marks with something. Sorting by action ID and
// then by part number keeps the parts of each action in ascending order.
const std::string& partsOfActionsSql() {
  static const std::string sql = [] {
    std::string marks;
    for (int i = 0; i < kPartBatch; ++i) marks += i ? ",?" : "?";
    return PartTable().Select() + R"( WHERE "action_id" IN ()" + marks +
           R"() ORDER BY "action_id","part_number")";
  }();
  return sql;
}

// Reads every part of one action on the caller's connection, so it sees the same snapshot as the
// rest of the caller's transaction. An action without parts gives an empty list. If a row fails
// midway the parts read so far are dropped and only the error is returned.
base::Result<PartList> readParts(Connection& conn, std::string_view actionID) {
  PartList parts;
  auto st = conn.Prepare(partsOfActionSql());
  if (!st) return base::Fail(st.error());
  (*st)->BindText(1, actionID);
  for (;;) {
    auto row = (*st)->Step();
    // Step answers on two levels: a failed result is a database error, while a false value inside
    // a good result only means that the rows have run out.
    if (!row) return base::Fail(row.error());
    if (!*row) break;
    auto part = std::make_shared<TransferPart>();
    if (auto err = PartTable().Scan(**st, *part)) return base::Fail(err);
    parts.push_back(std::move(part));
  }
  return parts;
}

// Fills CompletedPartList of every task from its ActionID with batched statements; a task
// without an ActionID has no parts.
base::Error loadParts(Connection& conn, std::vector<TransferTask>& tasks) {
  // Maps an action ID to the tasks that carry it. The pointers lead into the caller's vector, so
  // the vector must not grow or be reordered while this map is in use.
  std::unordered_map<std::string, std::vector<TransferTask*>> byAction;
  std::vector<std::string> actions;
  for (auto& t : tasks) {
    // Cleared before the ActionID check, so that a task without one also ends with an empty list.
    t.CompletedPartList.clear();
    if (t.ActionID.empty()) continue;
    auto& owners = byAction[t.ActionID];
    // An ID is queued only when its first owner turns up, so it is queried once. Tasks with the
    // IDs A, B, A give the actions A, B, with two owners under A.
    if (owners.empty()) actions.push_back(t.ActionID);
    owners.push_back(&t);
  }
  // With 120 distinct IDs, first takes the values 0, 50 and 100, which makes three statements; the
  // last one binds 20 IDs and 30 nulls.
  for (size_t first = 0; first < actions.size(); first += kPartBatch) {
    auto st = conn.Prepare(partsOfActionsSql());
    if (!st) return st.error();
    for (int i = 0; i < kPartBatch; ++i) {
      const size_t at = first + static_cast<size_t>(i);
      if (at < actions.size())
        (*st)->BindText(i + 1, actions[at]);
      else
        (*st)->BindNull(i + 1);  // matches nothing
    }
    for (;;) {
      auto row = (*st)->Step();
      if (!row) return row.error();
      if (!*row) break;
      TransferPart part;
      if (auto err = PartTable().Scan(**st, part)) return err;
      // The row was selected by one of the IDs bound above, so its entry is already in the map and
      // the lookup adds no new one.
      auto& owners = byAction[part.ActionID];
      // Tasks that share an ActionID each get parts of their own.
      for (TransferTask* owner : owners) {
        owner->CompletedPartList.push_back(std::make_shared<TransferPart>(part));
      }
    }
  }
  return {};
}

}  // namespace

FileTransferTaskDao::FileTransferTaskDao(std::shared_ptr<TransferDB> db,
                                         base::log::LoggerPtr logger)
    : db_(std::move(db)), logger_(std::move(logger)) {}

// Both tables are migrated before a store object exists, so a caller that gets one can rely on
// them. If either migration fails the error is returned and no store is made.
base::Result<std::unique_ptr<FileTransferTaskDao>> NewTransferTaskDao(const std::string& dbPath,
                                                                      base::log::LoggerPtr logger) {
  auto db = NewTransferDB(dbPath, "task", model::TransferTask{});
  if (!db) return base::Fail(db.error());
  // Table part lives in the same file; the task store's deletes, lists and totals read it.
  if (auto err = (*db)->AutoMigrate(model::TransferPart{})) return base::Fail(err);
  return std::make_unique<FileTransferTaskDao>(std::move(*db), std::move(logger));
}

// Stores one task on a connection inside a write transaction; the caller holds the lock.
base::Error FileTransferTaskDao::insertLocked(sqlite::Connection& conn, TransferTask& task) {
  // The stored ID, pause mark, creation time and creation number are written into the caller's
  // task before the insert, so they stay changed there even when the insert then fails.
  task.TaskID = task.GetTaskID();
  // While the pause-all mark is set, a new task is stored paused whatever the caller asked for.
  // Without the mark the task keeps its own value.
  if (isPauseAll_) task.Paused = 1;
  task.CreateTime = model::Time::Now();
  {
    // Numbers a task one above the highest stored: an empty table gives 0+1=1, and a highest
    // number of 7 gives 8. The read and the insert share the exclusive lock and the transaction,
    // so two inserts of this store cannot pick the same number. Deleting the highest row frees its
    // number for the next task.
    auto st = conn.Prepare(R"(SELECT COALESCE(MAX("create_id"),0)+1 FROM "task")");
    if (!st) return st.error();
    // An aggregate without GROUP BY yields one row even on an empty table, so only an error is
    // checked here and not the absence of a row.
    auto row = (*st)->Step();
    if (!row) return row.error();
    task.CreateID = (*st)->Int64(0);
  }
  if (auto e = runStatement(conn, TaskTable().Insert(),
                            [&](sqlite::Statement& st) { TaskTable().BindInsert(st, task); })) {
    return e;
  }
  // Null entries are skipped, and each part takes the task's ActionID, whatever it held before,
  // because later lookups find parts by that column alone. The insert ignores conflicts, so a part
  // row that is already stored keeps its values.
  for (const PartPtr& part : task.CompletedPartList) {
    if (!part) continue;
    part->ActionID = task.ActionID;
    if (auto e = runStatement(conn, PartTable().InsertOrIgnore(),
                              [&](sqlite::Statement& st) { PartTable().BindInsert(st, *part); })) {
      return e;
    }
  }
  return {};
}

// The totals are touched only after the transaction has succeeded, so a refused task is never
// counted. The log gets the raw database error, while the caller gets the one parseError makes of
// it.
base::Error FileTransferTaskDao::InsertTransferTask(const base::Context& ctx, TransferTask& task) {
  OperationSpan span(ctx, "InsertTransferTask");
  std::unique_lock lock(daoLock_);
  base::Error err = withConnection(*db_, [&](Connection& conn) {
    return inTransaction(conn, Kind::Write, [&]() { return insertLocked(conn, task); });
  });
  if (err) {
    logger_->Errorf("FailToInsertTransferTask", {base::log::Error(err)});
    return parseError(err);
  }
  // Empty totals mean that nothing has been counted yet. They are left empty, as the next count
  // will read this row from the table anyway.
  if (statics_) {
    statics_->TaskCount += 1;
    statics_->TotalSize += task.Size;
  }
  return {};
}

// Stores many tasks in one transaction and reports on each by its position in the input. The
// pointers must not be null. With three tasks of which the second is a duplicate, the results are
// no error, already existed, no error, and TaskCount grows by 2.
std::vector<base::Error> FileTransferTaskDao::InsertTransferTasks(
    const base::Context& ctx, std::span<TransferTask* const> tasks) {
  OperationSpan span(ctx, "InsertTransferTasks");
  std::unique_lock lock(daoLock_);
  std::vector<base::Error> results(tasks.size());
  base::Error err = withConnection(*db_, [&](Connection& conn) {
    return inTransaction(conn, Kind::Write, [&]() -> base::Error {
      for (size_t i = 0; i < tasks.size(); ++i) {
        // A failed statement is undone by itself; the transaction goes on with the others.
        if (base::Error e = insertLocked(conn, *tasks[i])) results[i] = parseError(e);
      }
      // Success is returned even when some tasks were refused, because an error here would end the
      // transaction as failed and take the accepted tasks with it.
      return {};
    });
  });
  for (size_t i = 0; i < tasks.size(); ++i) {
    // An error of the transaction as a whole means that no row was kept, so it replaces every
    // single result, including those that looked good.
    if (err) results[i] = parseError(err);
    if (results[i]) {
      // A task that is stored already is reported to the caller but not logged as a failure.
      if (!base::Is(results[i], ErrorTaskAlreadyExisted)) {
        logger_->Errorf("FailToInsertTransferTask", {base::log::Error(results[i])});
      }
      continue;
    }
    if (statics_) {
      statics_->TaskCount += 1;
      statics_->TotalSize += tasks[i]->Size;
    }
  }
  return results;
}

// Deletes the task row and the parts of its action together, so a failure in between leaves both.
// A task that is not stored is no error: no row is removed and the totals stay. The size taken off
// the totals comes from the caller's task, not from the row, so it has to match what was stored.
base::Error FileTransferTaskDao::DeleteTransferTask(const base::Context& ctx, TransferTask& task) {
  OperationSpan span(ctx, "DeleteTransferTask");
  std::unique_lock lock(daoLock_);
  const std::string taskID = task.GetTaskID();
  int64_t removed = 0;
  base::Error err = withConnection(*db_, [&](Connection& conn) {
    return inTransaction(conn, Kind::Write, [&]() -> base::Error {
      // An empty ActionID stands for no parts, so the part table is left alone rather than
      // searched for rows with an empty action_id.
      if (!task.ActionID.empty()) {
        if (auto e = runStatement(conn, R"(DELETE FROM "part" WHERE "action_id"=?)",
                                  [&](sqlite::Statement& st) { st.BindText(1, task.ActionID); })) {
          return e;
        }
      }
      if (auto e = runStatement(conn, R"(DELETE FROM "task" WHERE "task_id"=?)",
                                [&](sqlite::Statement& st) { st.BindText(1, taskID); })) {
        return e;
      }
      // Changes reports on the latest statement only, so it is read straight after the task
      // delete; with the two deletes swapped it would count parts instead.
      removed = conn.Changes();
      return {};
    });
  });
  if (err) {
    logger_->Errorf("FailToDeleteTransferTask", {base::log::Error(err)});
    return parseError(err);
  }
  if (removed > 0 && statics_) {
    statics_->TaskCount -= 1;
    statics_->TotalSize -= task.Size;
  }
  return {};
}

// The task and its parts are read in one read transaction, so both come from the same state of the
// file even if parts are being written meanwhile through PartDao.
base::Result<TransferTask> FileTransferTaskDao::GetTransferTask(const base::Context& ctx,
                                                                const std::string& taskID) {
  OperationSpan span(ctx, "GetTransferTask");
  std::shared_lock lock(daoLock_);
  TransferTask task;
  bool found = false;
  base::Error err = withConnection(*db_, [&](Connection& conn) {
    return inTransaction(conn, Kind::Read, [&]() -> base::Error {
      {
        auto st = conn.Prepare(TaskTable().Select() + R"( WHERE "task_id"=? LIMIT 1)");
        if (!st) return st.error();
        (*st)->BindText(1, taskID);
        auto row = (*st)->Step();
        if (!row) return row.error();
        // A missing row ends the transaction normally with found still false; it becomes
        // ErrorTaskNotFound once the transaction is over.
        if (!*row) return {};
        if (auto e = TaskTable().Scan(**st, task)) return e;
        found = true;
      }
      if (task.ActionID.empty()) return {};
      auto parts = readParts(conn, task.ActionID);
      if (!parts) return parts.error();
      task.CompletedPartList = std::move(*parts);
      return {};
    });
  });
  if (!err && !found) err = ErrorTaskNotFound;
  if (err) {
    logger_->Errorf("FailToGetTransferTask", {base::log::Error(err)});
    return base::Fail(parseError(err));
  }
  return task;
}

// Builds the query from the filters that are set, then attaches the parts inside the same
// transaction so that they fit the listed rows. An order that cannot be turned into a clause for
// this table stops the call before any connection is used.
base::Result<std::vector<TransferTask>> FileTransferTaskDao::ListTransferTask(
    const base::Context& ctx, const ListTaskOption& option) {
  OperationSpan span(ctx, "ListTransferTask");
  std::shared_lock lock(daoLock_);
  std::vector<TransferTask> tasks;
  auto order = orderByClause(TaskTable().Schema(), option.OrderBy);
  base::Error err = order ? base::Error() : order.error();
  if (!err) {
    // WHERE 1 is true for every row and lets each filter start with AND, whichever comes first.
    // State and pause filters together give WHERE 1 AND "state"=? AND "paused"=?, followed by the
    // order and the page.
    std::string sql = TaskTable().Select() + " WHERE 1";
    if (option.state()) sql += R"( AND "state"=?)";
    if (option.action()) sql += R"( AND "action"=?)";
    if (option.isPaused()) sql += R"( AND "paused"=?)";
    // The comparison is strict, so a row whose retry time equals the given one is not listed, and
    // neither is a row where the column is null.
    if (option.nextRetryTime()) sql += R"( AND "next_retry_time"<?)";
    sql += *order;
    sql += " LIMIT ? OFFSET ?";
    err = withConnection(*db_, [&](Connection& conn) {
      return inTransaction(conn, Kind::Read, [&]() -> base::Error {
        {
          auto st = conn.Prepare(sql);
          if (!st) return st.error();
          // The marks are numbered in the order in which the filters were appended, so these
          // conditions must stay in step with those above. With only state and pause set they take
          // 1 and 2, and bindPage is handed 3.
          int i = 1;
          if (option.state()) (*st)->BindInt64(i++, *option.state());
          if (option.action()) (*st)->BindInt64(i++, *option.action());
          if (option.isPaused()) (*st)->BindInt64(i++, *option.isPaused());
          if (option.nextRetryTime()) (*st)->BindText(i++, FormatTimeText(*option.nextRetryTime()));
          bindPage(**st, i, option);
          if (auto e = scanRows(**st, TaskTable(), tasks)) return e;
        }
        return loadParts(conn, tasks);
      });
    });
  }
  if (err) {
    logger_->Errorf("FailToListTransferTask", {base::log::Error(err)});
    return base::Fail(err);
  }
  return tasks;
}

namespace {

// The statement that writes an update's values on one row where it meets the update's
// conditions, with the values it binds in order.
struct RowUpdate {
  std::string sql;
  std::vector<ColumnValue> args;
  bool sizes = false;  // writes a size: the totals are counted again
};

// Nothing to write gives ErrorTaskNotFound, a condition on an unknown column ErrUnknownColumn.
base::Result<RowUpdate> rowUpdate(const std::string& taskID, const UpdateTaskOption& option) {
  // Pairs each column to write with its value. The names are string literals, so the views to them
  // stay valid until the statement is built.
  std::vector<std::pair<std::string_view, ColumnValue>> sets;
  RowUpdate u;
  if (option.State) sets.emplace_back("state", int64_t{*option.State});
  if (option.RetriedCount) sets.emplace_back("retried_count", *option.RetriedCount);
  if (option.NextRetryTime) sets.emplace_back("next_retry_time", *option.NextRetryTime);
  if (option.FileID) sets.emplace_back("cloud_file_id", *option.FileID);
  if (option.IsPaused) sets.emplace_back("paused", *option.IsPaused);
  if (option.ActionID) sets.emplace_back("action_id", *option.ActionID);
  if (option.retryReason()) sets.emplace_back("retry_reason", *option.retryReason());
  if (option.TaskType) sets.emplace_back("task_type", *option.TaskType);
  if (option.CloudFileCreated) sets.emplace_back("cloud_file_created", *option.CloudFileCreated);
  if (option.CloudFileName) sets.emplace_back("cloud_file_name", *option.CloudFileName);
  if (option.RapidUpload) sets.emplace_back("rapid_upload", *option.RapidUpload);
  if (option.UnrecordedCreate) {
    sets.emplace_back("unrecorded_create", *option.UnrecordedCreate);
  }
  if (option.failReason()) sets.emplace_back("fail_reason", *option.failReason());
  if (option.LocalPath) sets.emplace_back("local_path", *option.LocalPath);
  if (option.RenamedPath) sets.emplace_back("renamed_path", *option.RenamedPath);
  if (option.StartTime) sets.emplace_back("start_time", *option.StartTime);
  if (option.EndTime) sets.emplace_back("end_time", *option.EndTime);
  // Both size columns take the same number here, whereas LocalFile below carries them separately.
  // When both options are set, size, cloud_file_size and local_sha1 appear twice in the statement;
  // SQLite then keeps the rightmost assignment, so the values of LocalFile win.
  if (const auto& f = option.CloudFile) {
    sets.emplace_back("size", f->Size);
    sets.emplace_back("cloud_file_size", f->Size);
    sets.emplace_back("cloud_crc64", f->CloudCrc64);
    sets.emplace_back("cloud_sha1", f->CloudSha1);
    sets.emplace_back("local_sha1", f->LocalSha1);
    sets.emplace_back("cloud_revision_id", f->CloudRevisionID);
    sets.emplace_back("part_size", f->PartSize);
    u.sizes = true;
  }
  if (const auto& f = option.LocalFile) {
    sets.emplace_back("size", f->Size);
    sets.emplace_back("cloud_file_size", f->CloudFileSize);
    sets.emplace_back("local_modify_at", f->LocalModifyAt);
    sets.emplace_back("local_change_at", f->LocalChangeAt);
    // SQLite integers are signed 64-bit values, so the device and inode numbers are handed over as
    // int64_t.
    sets.emplace_back("local_device", static_cast<int64_t>(f->LocalDevice));
    sets.emplace_back("local_inode", static_cast<int64_t>(f->LocalInode));
    sets.emplace_back("local_sha1", f->LocalSha1);
    u.sizes = true;
  }
  // An UPDATE with an empty SET list is not valid SQL, so an option without values ends here.
  if (sets.empty()) return base::Fail(ErrorTaskNotFound);

  const TableSchema& schema = TaskTable().Schema();
  u.sql = fmt::format("UPDATE {} SET ", TableSchema::Quote(schema.name));
  // Values are collected in the order of their marks: the written columns, then the conditions,
  // then the task ID. A state of 2 with a condition of paused 0 gives SET "state"=? WHERE
  // "paused"=? AND "task_id"=? and the arguments 2, 0 and the ID.
  for (size_t i = 0; i < sets.size(); ++i) {
    u.sql += fmt::format("{}{}=?", i ? "," : "", TableSchema::Quote(sets[i].first));
    u.args.push_back(std::move(sets[i].second));
  }
  u.sql += " WHERE ";
  for (const auto& [column, value] : option.conditionMap()) {
    // The keys become column names in the statement: only the table's own columns pass.
    if (!schema.HasColumn(column)) {
      return base::Fail(base::Wrapf(ErrUnknownColumn, "condition on {:?}", column));
    }
    u.sql += fmt::format("{}=? AND ", TableSchema::Quote(column));
    u.args.push_back(value);
  }
  // Each condition ends in AND, so this last comparison completes the clause, and it stands alone
  // when there are no conditions.
  u.sql += R"("task_id"=?)";
  u.args.emplace_back(taskID);
  return u;
}

// Whether the row `taskID` is stored.
base::Result<bool> rowExists(Connection& conn, const std::string& taskID) {
  auto st = conn.Prepare(R"(SELECT 1 FROM "task" WHERE "task_id"=?)");
  if (!st) return base::Fail(st.error());
  (*st)->BindText(1, taskID);
  auto row = (*st)->Step();
  if (!row) return base::Fail(row.error());
  return *row;
}

// Runs the update; whether it changed the row.
base::Result<bool> runRowUpdate(Connection& conn, const RowUpdate& u) {
  // The change count is read only after a successful statement. SQLite counts a matched row even
  // if the new values equal the old ones, so false means that no row met the ID and the
  // conditions.
  base::Error e = runStatement(conn, u.sql, [&](sqlite::Statement& st) {
    int i = 1;
    for (const auto& v : u.args) bindValue(st, i++, v);
  });
  if (e) return base::Fail(e);
  return conn.Changes() > 0;
}

}  // namespace

// One statement checks the conditions and writes, so nothing can slip in between.
// ErrorTaskNotFound covers three outcomes that this method does not tell apart: nothing to write,
// no such row, and a condition that was not met. UpdateTaskInOrder separates a missing row from
// the rest.
base::Error FileTransferTaskDao::UpdateTask(DirectRowWrite, const base::Context& ctx,
                                            const std::string& taskID,
                                            const UpdateTaskOption& option) {
  OperationSpan span(ctx, "UpdateTask");
  std::unique_lock lock(daoLock_);
  auto u = rowUpdate(taskID, option);
  if (!u) {
    if (!base::Is(u.error(), ErrorTaskNotFound)) {
      logger_->Errorf("FailToUpdateTask", {base::log::Error(u.error())});
    }
    return u.error();
  }
  // The old size of the row is not known here, so the totals cannot be adjusted and are dropped.
  // Doing so before the write costs at most one needless count if the write fails.
  if (u->sizes) statics_.reset();
  bool changed = false;
  base::Error err = withConnection(*db_, [&](Connection& conn) -> base::Error {
    auto r = runRowUpdate(conn, *u);
    if (!r) return r.error();
    changed = *r;
    return {};
  });
  if (err) {
    logger_->Errorf("FailToUpdateTask", {base::log::Error(err)});
    return err;
  }
  return changed ? base::Error() : ErrorTaskNotFound;
}

// Runs several updates of one row in a single transaction and tells for each whether it changed
// the row. For a stored row, a plain write, an empty one and one whose condition fails give true,
// false, false. A missing row is an error for the whole call, and so is a failed statement.
base::Result<std::vector<bool>> FileTransferTaskDao::UpdateTaskInOrder(
    DirectRowWrite, const base::Context& ctx, const std::string& taskID,
    std::span<const UpdateTaskOption> writes) {
  OperationSpan span(ctx, "UpdateTask");
  std::unique_lock lock(daoLock_);
  std::vector<std::optional<RowUpdate>> updates;
  // All statements are built before the first one runs, so an unknown condition column in any of
  // them stops the call with the row untouched.
  for (const UpdateTaskOption& w : writes) {
    auto u = rowUpdate(taskID, w);
    if (!u && !base::Is(u.error(), ErrorTaskNotFound)) {
      logger_->Errorf("FailToUpdateTask", {base::log::Error(u.error())});
      return base::Fail(u.error());
    }
    if (u && u->sizes) statics_.reset();
    // An empty option keeps its place as nullopt, so that positions here still match those in the
    // caller's writes.
    updates.push_back(u ? std::optional<RowUpdate>(std::move(*u)) : std::nullopt);
  }
  std::vector<bool> written(writes.size(), false);
  bool found = false;
  base::Error err = withConnection(*db_, [&](Connection& conn) {
    return inTransaction(conn, Kind::Write, [&]() -> base::Error {
      auto exists = rowExists(conn, taskID);
      if (!exists) return exists.error();
      // The row is looked up first because a change count of zero alone could also mean an unmet
      // condition.
      found = *exists;
      if (!found) return {};
      // The order matters: the conditions of a later write are checked against the values that the
      // earlier ones have just stored.
      for (size_t i = 0; i < updates.size(); ++i) {
        if (!updates[i]) continue;  // nothing to write
        auto r = runRowUpdate(conn, *updates[i]);
        if (!r) return r.error();
        written[i] = *r;
      }
      return {};
    });
  });
  if (err) {
    logger_->Errorf("FailToUpdateTask", {base::log::Error(err)});
    return base::Fail(err);
  }
  if (!found) return base::Fail(ErrorTaskNotFound);
  return written;
}

// UpdateTask takes the exclusive lock itself, so it must not be held here; locking twice on one
// thread would deadlock. The row is found by the TaskID field, so that field has to be filled.
base::Error FileTransferTaskDao::PauseTask(DirectRowWrite, const base::Context& ctx,
                                           const TransferTask& task) {
  OperationSpan span(ctx, "PauseTask");
  UpdateTaskOption option;
  option.SetIsPaused(true);
  return UpdateTask(kDirectRowWrite, ctx, task.TaskID, option);
}

// A resume is for a paused row and a resolve for a failed one: a row that is neither is left as
// it is, so that a call meant for a row that runs (or waits its retry) never erases what its
// attempt has done (its Processing mark says so to the next run). A row stored Completed holds a
// file that is transferred already, with only its record left to write: a resume leaves it
// Completed, so that it is recorded, never transferred again. Each condition is part of the
// write, so that a row that changed meanwhile is not turned back either.
base::Error FileTransferTaskDao::ResumeTask(DirectRowWrite, const base::Context& ctx,
                                            const TransferTask& task, bool* written) {
  OperationSpan span(ctx, "ResumeTask");
  return setUnlessFinished(ctx, task.TaskID, R"("paused"<>0)", /*paused=*/0, std::nullopt, written);
}

// The caller's task is set to New before the write and keeps that state whatever the outcome,
// unless it was Completed. The row itself decides separately: it changes only if it is stored as
// failed, and written tells whether it did.
base::Error FileTransferTaskDao::ResolveFailedTask(DirectRowWrite, const base::Context& ctx,
                                                   TransferTask& task, bool* written) {
  OperationSpan span(ctx, "ResolveFailedTask");
  if (task.State != model::TaskStaCompleted) task.State = model::TaskStateNew;
  return setUnlessFinished(ctx, task.TaskID,
                           fmt::format(R"("state"={})", int64_t{model::TaskStateFail}),
                           std::nullopt, /*retriedCount=*/0, written);
}

// Puts a row back to New where it meets the given condition, but keeps a Completed state. A column
// whose optional is empty is not written. The condition goes into the statement as text and is not
// bound, so callers pass fixed SQL. A row that exists but does not meet it gives success with
// written left false.
base::Error FileTransferTaskDao::setUnlessFinished(const base::Context&, const std::string& taskID,
                                                   const std::string& only,
                                                   std::optional<int64_t> paused,
                                                   std::optional<int64_t> retriedCount,
                                                   bool* written) {
  // Set before anything can fail, so that it is false on every way out except a successful change.
  if (written) *written = false;
  std::unique_lock lock(daoLock_);
  std::string sql =
      fmt::format(R"(UPDATE "task" SET "state"=CASE WHEN "state"={0} THEN {0} ELSE ? END)",
                  int64_t{model::TaskStaCompleted});
  if (paused) sql += R"(,"paused"=?)";
  if (retriedCount) sql += R"(,"retried_count"=?)";
  sql += R"( WHERE "task_id"=? AND )" + only;
  bool found = false;
  base::Error err = withConnection(*db_, [&](Connection& conn) {
    return inTransaction(conn, Kind::Write, [&]() -> base::Error {
      base::Error e = runStatement(conn, sql, [&](sqlite::Statement& st) {
        // Binds in the order in which the text was built. A resume binds New, 0 for paused and the
        // task ID at places 1 to 3; a resolve binds 0 for the retry count at place 2 instead.
        int i = 1;
        st.BindInt64(i++, model::TaskStateNew);
        if (paused) st.BindInt64(i++, *paused);
        if (retriedCount) st.BindInt64(i++, *retriedCount);
        st.BindText(i, taskID);
      });
      // Stops on an error or on a changed row. found and written become true only without an
      // error, and the existence check below is reached only when the update matched nothing.
      if (e || conn.Changes() > 0) {
        found = !e;
        if (written) *written = found;
        return e;
      }
      // Not the row the call is for: only a row that is not there is an error.
      auto exists = rowExists(conn, taskID);
      if (!exists) return exists.error();
      found = *exists;
      return {};
    });
  });
  if (err) {
    logger_->Errorf("FailToUpdateTask", {base::log::Error(err)});
    return err;
  }
  return found ? base::Error() : ErrorTaskNotFound;
}

// Runs one UPDATE over all rows that meet the filter and can report their IDs. The caller must
// already hold the exclusive lock. The texts must contain as many marks as there are arguments, in
// the same order. The list in ids is replaced only on success; a failed call leaves it as it was.
base::Error FileTransferTaskDao::bulkUpdate(const std::string& set,
                                            const std::vector<ColumnValue>& setArgs,
                                            const std::string& where,
                                            std::vector<ColumnValue> whereArgs,
                                            std::optional<model::TransferAction> action,
                                            std::vector<std::string>* ids) {
  std::string filter = where;
  // The action filter is added at the end of both the text and the arguments, which keeps the
  // marks and values paired.
  if (action) {
    filter += R"( AND "action"=?)";
    whereArgs.emplace_back(int64_t{*action});
  }
  std::vector<std::string> found;
  base::Error err = withConnection(*db_, [&](Connection& conn) {
    return inTransaction(conn, Kind::Write, [&]() -> base::Error {
      // The IDs are read before the update because the update often undoes its own filter: failed
      // rows that have become New no longer match the failed state. The shared transaction makes
      // both statements see the same rows.
      if (ids) {
        auto st = conn.Prepare(R"(SELECT "task_id" FROM "task" WHERE )" + filter);
        if (!st) return st.error();
        int i = 1;
        for (const auto& v : whereArgs) bindValue(**st, i++, v);
        for (;;) {
          auto row = (*st)->Step();
          if (!row) return row.error();
          if (!*row) break;
          found.emplace_back((*st)->Text(0));
        }
      }
      return runStatement(conn, R"(UPDATE "task" SET )" + set + " WHERE " + filter,
                          [&](sqlite::Statement& st) {
                            // The marks of SET come before those of WHERE in the text, so the
                            // numbering runs on from one list into the other.
                            int i = 1;
                            for (const auto& v : setArgs) bindValue(st, i++, v);
                            for (const auto& v : whereArgs) bindValue(st, i++, v);
                          });
    });
  });
  if (err) {
    logger_->Errorf("FailToUpdateTask", {base::log::Error(err)});
    return err;
  }
  if (ids) *ids = std::move(found);
  return {};
}

// Only rows stored as failed are selected, so Completed rows need no special case here, unlike in
// ResumeAll. The retry count goes back to zero with the state.
base::Error FileTransferTaskDao::ResolveAllFailedTask(DirectRowWrite, const base::Context& ctx,
                                                      std::vector<std::string>* resolved) {
  OperationSpan span(ctx, "ResolveAll");
  std::unique_lock lock(daoLock_);
  return bulkUpdate(R"("state"=?,"retried_count"=0)", {int64_t{model::TaskStateNew}},
                    R"("state"=?)", {int64_t{model::TaskStateFail}}, std::nullopt, resolved);
}

// Rows that are already paused, stored Completed or named in finished are left alone.
base::Error FileTransferTaskDao::PauseAll(DirectRowWrite, const base::Context& ctx,
                                          std::optional<model::TransferAction> action,
                                          std::span<const std::string> finished) {
  OperationSpan span(ctx, "PauseAll");
  std::unique_lock lock(daoLock_);
  // The finished rows named go as one JSON array, whatever their number.
  std::string names = "[";
  // The IDs a and b give ["a","b"], bound as a single value that json_each takes apart again. An
  // empty list gives [], and NOT IN over no values is true, so no row is left out for its name.
  for (const std::string& id : finished) {
    if (names.size() > 1) names += ',';
    base::json::AppendQuoted(names, id, false);
  }
  names += ']';
  base::Error err = bulkUpdate(
      R"("paused"=1)", {},
      R"("paused"=0 AND "state"<>? AND "task_id" NOT IN (SELECT "value" FROM json_each(?)))",
      {int64_t{model::TaskStaCompleted}, std::move(names)}, action, nullptr);
  // Rows stored later are stored paused only once the rows stored now are: a pause the store
  // refused changes nothing.
  if (!err) isPauseAll_ = true;
  return err;
}

// Only paused rows are touched, so a running or failed row that is not paused keeps its state. The
// IDs reported in resumed include Completed rows, as those lose their pause as well.
base::Error FileTransferTaskDao::ResumeAll(DirectRowWrite, const base::Context& ctx,
                                           std::optional<model::TransferAction> action,
                                           std::vector<std::string>* resumed) {
  OperationSpan span(ctx, "ResumeAll");
  std::unique_lock lock(daoLock_);
  // A finished row stays Completed, as on a single resume.
  base::Error err = bulkUpdate(R"("paused"=0,"state"=CASE WHEN "state"=? THEN ? ELSE ? END)",
                               {int64_t{model::TaskStaCompleted}, int64_t{model::TaskStaCompleted},
                                int64_t{model::TaskStateNew}},
                               R"("paused"=1)", {}, action, resumed);
  if (!err) isPauseAll_ = false;  // as the pause's mark, once the rows are resumed
  return err;
}

// Empties both tables in one transaction, so a failure leaves tasks and parts as they were. With
// removed given, the rows are first read into a local list, which reaches the caller only when the
// deletion has succeeded.
base::Error FileTransferTaskDao::DeleteAll(DirectRowWrite, const base::Context& ctx,
                                           std::vector<DeletedTask>* removed) {
  OperationSpan span(ctx, "DeleteAll");
  std::unique_lock lock(daoLock_);
  std::vector<DeletedTask> rows;
  base::Error err = withConnection(*db_, [&](Connection& conn) {
    return inTransaction(conn, Kind::Write, [&]() -> base::Error {
      if (removed) {
        auto st = conn.Prepare(
            R"(SELECT "task_id","local_path","local_root_path","parent_task_id","fail_reason")"
            R"( FROM "task")");
        if (!st) return st.error();
        for (;;) {
          auto row = (*st)->Step();
          if (!row) return row.error();
          if (!*row) break;
          std::string localPath((*st)->Text(1));
          // The root is worked out while localPath still holds its text; the line that builds the
          // entry moves it away, so the two steps cannot be swapped.
          std::string root = model::LocalRootOf(std::string((*st)->Text(2)),
                                                std::string((*st)->Text(3)), localPath);
          rows.push_back(DeletedTask{std::string((*st)->Text(0)), std::move(localPath),
                                     std::move(root), std::string((*st)->Text(4))});
        }
      }
      if (auto e = conn.Exec(R"(DELETE FROM "part")")) return e;
      return conn.Exec(R"(DELETE FROM "task")");
    });
  });
  if (err) {
    logger_->Errorf("FailedToDeleteAllTask", {base::log::Error(err)});
    return err;
  }
  // The totals of an empty store are known, so they are set here instead of being dropped and
  // counted again.
  statics_ = StatisticInfo{};
  if (removed) *removed = std::move(rows);
  return {};
}

// Totals that are present are returned under the shared lock, so callers do not hold each other
// up. Otherwise that lock is released before the exclusive one is taken, because it cannot be
// upgraded in place. A failed count stores nothing, and the next call tries again.
base::Result<StatisticInfo> FileTransferTaskDao::GetStatistics(
    const base::Context& ctx, std::optional<model::TransferAction> action) {
  OperationSpan span(ctx, "GetStatistics");
  {
    std::shared_lock lock(daoLock_);
    if (statics_) return *statics_;
  }
  std::unique_lock lock(daoLock_);
  // Checked again, since another thread may have finished the count between the two locks.
  if (statics_) return *statics_;
  // Each task row counts once; its parts' sizes are summed beside it.
  const std::string sql =
      R"(SELECT COUNT(*),COALESCE(SUM(t."size"),0),)"
      R"(COALESCE(SUM((SELECT SUM(p."size") FROM "part" p WHERE p."action_id"=t."action_id")),0))"
      R"( FROM "task" t)" +
      std::string(action ? R"( WHERE t."action"=?)" : "");
  StatisticInfo info;
  base::Error err = withConnection(*db_, [&](Connection& conn) -> base::Error {
    auto st = conn.Prepare(sql);
    if (!st) return st.error();
    if (action) (*st)->BindInt64(1, *action);
    auto row = (*st)->Step();
    if (!row) return row.error();
    // Tasks of 100 and 50 bytes, the first with parts of 30 and 40, read as 2, 150 and 70. Joining
    // the parts instead would count the 100 twice. With no rows, COALESCE turns the null sums into
    // 0.
    info.TaskCount = (*st)->Int64(0);
    info.TotalSize = (*st)->Int64(1);
    info.TransferredSize = (*st)->Int64(2);
    return {};
  });
  if (err) return base::Fail(err);
  statics_ = info;
  return info;
}

// ---- PartDao ----

PartDao::PartDao(std::shared_ptr<TransferDB> db, base::log::LoggerPtr logger)
    : db_(std::move(db)), logger_(std::move(logger)) {}

std::unique_ptr<PartDao> NewPartDao(std::shared_ptr<TransferDB> db, base::log::LoggerPtr logger) {
  return std::make_unique<PartDao>(std::move(db), std::move(logger));
}

// On success the caller gets back the pointer it passed in, not a fresh copy read from the table.
// A null part is refused before the database is touched.
base::Result<PartPtr> PartDao::InsertPart(const base::Context&, PartPtr part) {
  if (!part) return base::Fail(base::NewError("insert part: no part"));
  // One statement: a part stored before is replaced whole, and any failure (a full disk, a
  // lock held past the busy timeout) reaches the caller instead of losing the part quietly.
  base::Error err = withConnection(*db_, [&](Connection& conn) {
    return runStatement(conn, PartTable().Upsert(),
                        [&](sqlite::Statement& st) { PartTable().BindInsert(st, *part); });
  });
  if (err) {
    logger_->Errorf("FailToInsertPart",
                    {base::log::Error(err), base::log::Int64("PartNumber", part->PartNumber),
                     base::log::String("actionID", part->ActionID)});
    return base::Fail(err);
  }
  return part;
}

// The action ID and part number together pick the row. Deleting a part that is not stored changes
// nothing and still succeeds, returning the part that was passed in.
base::Result<PartPtr> PartDao::DeletePart(const base::Context&, PartPtr part) {
  if (!part) return base::Fail(base::NewError("delete part: no part"));
  base::Error err = withConnection(*db_, [&](Connection& conn) {
    return runStatement(conn, R"(DELETE FROM "part" WHERE "action_id"=? AND "part_number"=?)",
                        [&](sqlite::Statement& st) {
                          st.BindText(1, part->ActionID);
                          st.BindInt64(2, part->PartNumber);
                        });
  });
  if (err) {
    logger_->Errorf("FailToDeletePart", {base::log::Error(err)});
    return base::Fail(err);
  }
  return part;
}

// An action that has no stored parts gives an empty list and not an error, so the result does not
// tell whether the action is known.
base::Result<PartList> PartDao::ListPart(const base::Context&, const std::string& actionID) {
  PartList parts;
  base::Error err = withConnection(*db_, [&](Connection& conn) -> base::Error {
    auto r = readParts(conn, actionID);
    if (!r) return r.error();
    parts = std::move(*r);
    return {};
  });
  if (err) {
    logger_->Errorf("FailTListPart", {base::log::Error(err)});
    return base::Fail(err);
  }
  return parts;
}

// Tests on a task in memory what the WHERE clause from rowUpdate tests on the row. All conditions
// must hold, and an update without conditions is always met.
bool MeetsConditions(const UpdateTaskOption& update, const TransferTask& task) {
  for (const auto& [column, value] : update.conditionMap()) {
    if (!TaskTable().Holds(task, column, value)) return false;
  }
  return true;
}

// Makes on a task in memory the changes that rowUpdate writes to the row. It does not look at the
// conditions, so a caller that needs them has to ask MeetsConditions first. Fields that are not
// set in the update stay as they are.
void ApplyUpdate(const UpdateTaskOption& update, TransferTask& task) {
  if (update.State) task.SetState(*update.State);
  if (update.RetriedCount) task.RetriedCount = *update.RetriedCount;
  if (update.NextRetryTime) task.NextRetryTime = *update.NextRetryTime;
  if (update.FileID) task.SetCloudFileID(*update.FileID);
  if (update.IsPaused) task.SetPaused(*update.IsPaused);
  if (update.ActionID) task.ActionID = *update.ActionID;
  if (update.retryReason()) task.RetryReason = *update.retryReason();
  if (update.TaskType) task.TaskType = *update.TaskType;
  // The option carries a number while the task holds a flag, so any value other than zero becomes
  // true.
  if (update.CloudFileCreated) task.CloudFileCreated = *update.CloudFileCreated != 0;
  if (update.CloudFileName) task.CloudFileName = *update.CloudFileName;
  if (update.RapidUpload) task.SetRapidUpload(*update.RapidUpload != 0);
  if (update.UnrecordedCreate) task.UnrecordedCreate = *update.UnrecordedCreate != 0;
  if (update.failReason()) task.FailReason = *update.failReason();
  if (update.LocalPath) task.SetLocalPath(*update.LocalPath);
  if (update.RenamedPath) task.RenamedPath = *update.RenamedPath;
  if (update.StartTime) task.SetStartTime(*update.StartTime);
  if (update.EndTime) task.SetEndTime(*update.EndTime);
  if (const auto& f = update.CloudFile) {
    task.Size = task.CloudFileSize = f->Size;
    task.CloudCrc64 = f->CloudCrc64;
    task.CloudSha1 = f->CloudSha1;
    task.LocalSha1 = f->LocalSha1;
    task.CloudRevisionID = f->CloudRevisionID;
    task.PartSize = f->PartSize;
  }
  // Applied after CloudFile so that its sizes and local hash win when both are set, just as the
  // later assignment wins in the SQL.
  if (const auto& f = update.LocalFile) {
    task.Size = f->Size;
    task.CloudFileSize = f->CloudFileSize;
    task.LocalModifyAt = f->LocalModifyAt;
    task.LocalChangeAt = f->LocalChangeAt;
    task.LocalDevice = f->LocalDevice;
    task.LocalInode = f->LocalInode;
    task.LocalSha1 = f->LocalSha1;
  }
}

}  // namespace datatransfer::dao
