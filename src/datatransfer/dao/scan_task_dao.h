// The folder-scan rows of one user and direction: UploadScanTaskDao (table "ust" of file
// "ust") and DownloadScanTaskDao (table "dst" of file "dst"), one family over two records.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/logger.h"
#include "datatransfer/dao/options.h"
#include "datatransfer/dao/transfer_db.h"
#include "datatransfer/model/scan_task.h"

namespace datatransfer::dao {

// Lists and lookups share the store's read-write lock; writes hold it alone. Safe to use from
// any thread.
template <class Row>
class ScanTaskDao {
 public:
  ScanTaskDao(std::shared_ptr<TransferDB> db, base::log::LoggerPtr logger);

  // Sets the row's TaskID (from its key fields) and CreateTime (now), then stores it; a
  // stored row with the same ID gives ErrorTaskAlreadyExisted.
  base::Error InsertScanTask(const base::Context& ctx, Row& task);
  // Deletes the row with the record's TaskID (as it is); a missing row is no error.
  base::Error DeleteScanTask(const base::Context& ctx, const Row& task);
  base::Error DeleteAll(const base::Context& ctx);
  // ErrorTaskNotFound when no row has `taskID`.
  base::Result<Row> GetScanTask(const base::Context& ctx, const std::string& taskID);
  // Applies Limit, Offset, OrderBy and the state filter; the option's other filters are not
  // used.
  base::Result<std::vector<Row>> ListScanTask(const base::Context& ctx,
                                              const ListTaskOption& option);
  // Writes State, Error and IsPaused when present; a missing row is no error.
  base::Error UpdateTask(const base::Context& ctx, const std::string& taskID,
                         const UpdateTaskOption& option);
  // Unpauses every paused row (is_paused 1); states are left alone.
  base::Error ResumeAll(const base::Context& ctx);

 private:
  mutable std::shared_mutex daoLock_;  // guards the table's statements
  std::shared_ptr<TransferDB> db_;
  base::log::LoggerPtr logger_;
};

using UploadScanTaskDao = ScanTaskDao<model::UploadScanTask>;
using DownloadScanTaskDao = ScanTaskDao<model::DownloadScanTask>;

extern template class ScanTaskDao<model::UploadScanTask>;
extern template class ScanTaskDao<model::DownloadScanTask>;

// Open (creating when missing) file "ust" / "dst" in `dbPath` with its table.
base::Result<std::unique_ptr<UploadScanTaskDao>> NewUploadScanTaskDao(const std::string& dbPath,
                                                                      base::log::LoggerPtr logger);
base::Result<std::unique_ptr<DownloadScanTaskDao>> NewDownloadScanTaskDao(
    const std::string& dbPath, base::log::LoggerPtr logger);

}  // namespace datatransfer::dao
