// The transfer tasks of one user and direction (table "task" of file "task") and their
// completed parts (table "part" of the same file).
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/logger.h"
#include "datatransfer/dao/options.h"
#include "datatransfer/dao/transfer_db.h"
#include "datatransfer/model/transfer_part.h"
#include "datatransfer/model/transfer_task.h"

namespace datatransfer::dao {

namespace sqlite {
class Connection;
}

// A task row that DeleteAll removed.
struct DeletedTask {
  std::string TaskID;
  std::string LocalPath;
  std::string LocalRoot;  // the row's model::TransferTask::LocalRoot
  std::string FailReason;
};

// The mark of a direct write of task rows: of one row (UpdateTask, UpdateTaskInOrder, PauseTask,
// ResumeTask, ResolveFailedTask) or of every row at once (PauseAll, ResumeAll,
// ResolveAllFailedTask, DeleteAll). Task management writes its task rows through one way,
// taskmanager::worker::RowStates, which holds what the store refused of a row and writes it with
// the row's later writes: a write beside it could be undone by what it holds, or undo it. So a
// direct write names this tag, and only RowStates and the store's own tests name it. Inserts and
// the deletes of one row take no tag: RowStates drops what it holds of a row that is gone.
struct DirectRowWrite {
  explicit DirectRowWrite() = default;
};
inline constexpr DirectRowWrite kDirectRowWrite{};

// Every operation runs under the store's read-write lock: lookups, lists and reading filled
// totals share it, everything else holds it alone. Safe to use from any thread.
class FileTransferTaskDao {
 public:
  FileTransferTaskDao(std::shared_ptr<TransferDB> db, base::log::LoggerPtr logger);

  // Sets TaskID (from the key fields), Paused (1 while pause-all is on), CreateTime (now) and
  // CreateID (above every stored one) on `task`, then stores it with its CompletedPartList
  // (parts already stored are left alone). A stored task with the same ID gives
  // ErrorTaskAlreadyExisted.
  base::Error InsertTransferTask(const base::Context& ctx, model::TransferTask& task);
  // Stores each task as InsertTransferTask does, all in one transaction; the result of each,
  // in order. A task that fails (a stored ID gives ErrorTaskAlreadyExisted) does not keep the
  // others from being stored.
  std::vector<base::Error> InsertTransferTasks(const base::Context& ctx,
                                               std::span<model::TransferTask* const> tasks);
  // Deletes the task's row (by its ID) and its parts (by its ActionID) together. A task that
  // is not stored is no error.
  base::Error DeleteTransferTask(const base::Context& ctx, model::TransferTask& task);
  // The row with its parts in ascending part number; ErrorTaskNotFound when there is none.
  base::Result<model::TransferTask> GetTransferTask(const base::Context& ctx,
                                                    const std::string& taskID);
  // The rows that match every filter present, each with its parts; an ordering that is not
  // one column (optionally " asc"/" desc") gives ErrInvalidOrderBy.
  base::Result<std::vector<model::TransferTask>> ListTransferTask(const base::Context& ctx,
                                                                  const ListTaskOption& option);
  // Writes the option's values on the row `taskID` that meets its conditions; no row changed
  // (or nothing to write) gives ErrorTaskNotFound, a condition on an unknown column
  // ErrUnknownColumn.
  base::Error UpdateTask(DirectRowWrite, const base::Context& ctx, const std::string& taskID,
                         const UpdateTaskOption& option);
  // Writes each of `writes` on the row `taskID` in their order, all in one transaction: each
  // where the row, as the writes before it left it, meets that write's own conditions. Gives,
  // for each write, whether it was written. No row with the ID gives ErrorTaskNotFound; any
  // other error leaves the row as it was.
  base::Result<std::vector<bool>> UpdateTaskInOrder(DirectRowWrite, const base::Context& ctx,
                                                    const std::string& taskID,
                                                    std::span<const UpdateTaskOption> writes);
  base::Error PauseTask(DirectRowWrite, const base::Context& ctx, const model::TransferTask& task);
  // Paused flag 0 and state Waiting on the row when it is paused; a row stored Completed
  // (finished, its record still to be written) keeps its state. A row that is not paused is
  // left as it is: no error. `written`, when given, says whether the row was written.
  base::Error ResumeTask(DirectRowWrite, const base::Context& ctx, const model::TransferTask& task,
                         bool* written = nullptr);
  // Sets task.State to Waiting (unless it is Completed), then writes state Waiting and retried
  // count 0 on the row when it is stored failed. A row in any other state is left as it is: no
  // error. `written`, when given, says whether the row was written.
  base::Error ResolveFailedTask(DirectRowWrite, const base::Context& ctx, model::TransferTask& task,
                                bool* written = nullptr);
  // State Waiting and retried count 0 on every failed row; `resolved`, when given, gets their
  // IDs, read in the same transaction.
  base::Error ResolveAllFailedTask(DirectRowWrite, const base::Context& ctx,
                                   std::vector<std::string>* resolved = nullptr);
  // Pauses every row that is not paused (of `action`, when given), and every row inserted until
  // ResumeAll, but the finished ones: a row stored Completed, or named in `finished` (its
  // Completed held by the caller), has only its record left to write, and is not held up. A
  // pause that the store refuses changes nothing: later rows are stored as before.
  base::Error PauseAll(DirectRowWrite, const base::Context& ctx,
                       std::optional<model::TransferAction> action,
                       std::span<const std::string> finished = {});
  // Clears the store's pause-all mark and resumes every paused row as ResumeTask does;
  // `resumed`, when given, gets their IDs, read in the same transaction. Refused, the mark
  // stays.
  base::Error ResumeAll(DirectRowWrite, const base::Context& ctx,
                        std::optional<model::TransferAction> action,
                        std::vector<std::string>* resumed = nullptr);
  // Deletes every task and part. When `removed` is given, it gets the ID and local path of
  // every task row deleted, read in the same transaction as the delete: what the rows'
  // transfers may have left on the disk.
  base::Error DeleteAll(DirectRowWrite, const base::Context& ctx,
                        std::vector<DeletedTask>* removed = nullptr);
  // The totals, computed on the first call (restricted to `action` when given) and then kept
  // current by inserts and deletes.
  base::Result<StatisticInfo> GetStatistics(const base::Context& ctx,
                                            std::optional<model::TransferAction> action);
  std::shared_ptr<TransferDB> Db() const { return db_; }

 private:
  base::Error insertLocked(sqlite::Connection& conn, model::TransferTask& task);
  // Writes state Waiting (unless the row is Completed) and the values given on the row, where
  // it meets `only` (SQL of the table's own columns, no parameters). A row that does not meet
  // it is no error; ErrorTaskNotFound when there is no row.
  base::Error setUnlessFinished(const base::Context& ctx, const std::string& taskID,
                                const std::string& only, std::optional<int64_t> paused,
                                std::optional<int64_t> retriedCount, bool* written);
  // Runs "UPDATE task SET <set> WHERE <where>", each with its parameters, on the rows of
  // `action` when given; `ids`, when given, gets the ID of every row it writes, read in the same
  // transaction. The caller holds the lock.
  base::Error bulkUpdate(const std::string& set, const std::vector<ColumnValue>& setArgs,
                         const std::string& where, std::vector<ColumnValue> whereArgs,
                         std::optional<model::TransferAction> action,
                         std::vector<std::string>* ids);

  mutable std::shared_mutex daoLock_;  // guards the table's statements, isPauseAll_, statics_
  std::shared_ptr<TransferDB> db_;
  const std::string tableName_ = "task";
  bool isPauseAll_ = false;
  base::log::LoggerPtr logger_;
  std::optional<StatisticInfo> statics_;  // empty until the first GetStatistics
};

// Puts the values of `update` on `task`, as the store writes them on its row.
void ApplyUpdate(const UpdateTaskOption& update, model::TransferTask& task);
// Whether `task` meets every condition of `update`, as the store's row would.
bool MeetsConditions(const UpdateTaskOption& update, const model::TransferTask& task);

// Opens (creating when missing) file "task" in `dbPath` with tables task and part.
base::Result<std::unique_ptr<FileTransferTaskDao>> NewTransferTaskDao(const std::string& dbPath,
                                                                      base::log::LoggerPtr logger);

// The completed parts of the tasks of one task file. It takes no lock of its own: its single
// statements run beside the task store's on their own connections. Safe to use from any
// thread.
class PartDao {
 public:
  PartDao(std::shared_ptr<TransferDB> db, base::log::LoggerPtr logger);

  // Stores the part, replacing a stored part with the same ActionID and PartNumber. Every
  // failure is logged and returned.
  base::Result<model::PartPtr> InsertPart(const base::Context& ctx, model::PartPtr part);
  base::Result<model::PartPtr> DeletePart(const base::Context& ctx, model::PartPtr part);
  // The parts of `actionID` in ascending part number.
  base::Result<model::PartList> ListPart(const base::Context& ctx, const std::string& actionID);

 private:
  std::shared_ptr<TransferDB> db_;
  const std::string tableName_ = "part";
  base::log::LoggerPtr logger_;
};

// A part store on the task store's file (its table part is made by NewTransferTaskDao).
std::unique_ptr<PartDao> NewPartDao(std::shared_ptr<TransferDB> db, base::log::LoggerPtr logger);

}  // namespace datatransfer::dao
