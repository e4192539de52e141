// The transfer history of one user (table "history" of file "history" in the user's folder),
// shared by uploads and downloads. Opening it trims an overlong history.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/logger.h"
#include "datatransfer/dao/options.h"
#include "datatransfer/dao/transfer_db.h"
#include "datatransfer/model/history_entry.h"
#include "datatransfer/model/time.h"

namespace datatransfer::dao {

// A history of this many rows or more is trimmed when it is opened...
inline constexpr int64_t kHistoryTrimThreshold = 50'000;
// ...to the rows within this many ids of the largest.
inline constexpr int64_t kHistoryKeptIDs = 10'000;

struct ListHistoryOption : BaseListOption {
  std::optional<int64_t> State;
  std::optional<model::Time> FromTime;  // end time at or after
  std::optional<model::Time> ToTime;    // end time before
  std::string Query;                    // not applied
};

class ClearOption {
 public:
  void SetFromTime(model::Time t) { fromTime_ = t; }
  void SetToTime(model::Time t) { toTime_ = t; }
  const std::optional<model::Time>& fromTime() const { return fromTime_; }
  const std::optional<model::Time>& toTime() const { return toTime_; }

 private:
  std::optional<model::Time> fromTime_;
  std::optional<model::Time> toTime_;
};

// ListHistory shares the store's read-write lock; the writes hold it alone. Safe to use from
// any thread.
class HistoryDao;
base::Result<std::unique_ptr<HistoryDao>> NewHistoryDao(const std::string& dbPath,
                                                        base::log::LoggerPtr logger);

class HistoryDao {
 public:
  HistoryDao(std::shared_ptr<TransferDB> db, base::log::LoggerPtr logger);

  // Stores the entry; the database gives it its ID (one above the largest stored).
  base::Result<model::HistoryEntry> InsertHistory(const base::Context& ctx,
                                                  model::HistoryEntry history);
  // An ordering that is not one column (optionally " asc"/" desc") gives ErrInvalidOrderBy
  // and runs no query.
  base::Result<std::vector<model::HistoryEntry>> ListHistory(const base::Context& ctx,
                                                             const ListHistoryOption& option);
  // Deletes the entries that ended in [fromTime, toTime), each bound only when set. The
  // file holds one user's history, so the IDs do not filter.
  base::Error ClearHistory(const base::Context& ctx, const std::string& domainID,
                           const std::string& userID, const ClearOption& option);
  // A missing entry is no error.
  base::Error DeleteHistory(const base::Context& ctx, uint32_t id);
  // Whether an entry of the same transfer is stored: the same action, local path and cloud
  // file, ended at the same instant (times are stored to the nanosecond).
  base::Result<bool> HasHistory(const base::Context& ctx, const model::HistoryEntry& entry);

 private:
  friend base::Result<std::unique_ptr<HistoryDao>> NewHistoryDao(const std::string& dbPath,
                                                                 base::log::LoggerPtr logger);
  // The trim of an open; logs on the process's default logger.
  void trimAtOpen();

  std::shared_ptr<TransferDB> db_;
  const std::string tableName_ = "history";
  base::log::LoggerPtr logger_;
  mutable std::shared_mutex daoLock_;  // guards the table's statements
};

base::Result<std::unique_ptr<HistoryDao>> NewHistoryDao(const std::string& dbPath,
                                                        base::log::LoggerPtr logger);

}  // namespace datatransfer::dao
