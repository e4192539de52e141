// The option records through which callers page, filter and partly update rows of the task,
// scan and history stores, and the cached totals of a task store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "datatransfer/model/task_state.h"
#include "datatransfer/model/time.h"
#include "datatransfer/model/transfer_task.h"

namespace datatransfer::dao {

// A value compared with a column: integers (booleans as 1 and 0), texts and times.
using ColumnValue = std::variant<int64_t, std::string, model::Time>;

struct BaseListOption {
  int64_t Offset = 0;  // applied when above 0
  int64_t Limit = 0;   // applied when above 0
  // One column name, alone or followed by " asc" or " desc"; anything else is refused.
  std::optional<std::string> OrderBy;

  void SetOrderBy(std::string orderBy) { OrderBy = std::move(orderBy); }
};

// Filters are optional; an absent filter does not restrict.
class ListTaskOption : public BaseListOption {
 public:
  void SetState(model::TaskState s) { state_ = s; }
  void SetAction(model::TransferAction a) { action_ = a; }
  // Keeps the rows whose next retry time lies before `t`.
  void SetNextRetryTime(model::Time t) { nextRetryTime_ = t; }
  void SetPaused(bool paused) { isPaused_ = paused ? 1 : 0; }

  const std::optional<model::TaskState>& state() const { return state_; }
  const std::optional<model::TransferAction>& action() const { return action_; }
  const std::optional<model::Time>& nextRetryTime() const { return nextRetryTime_; }
  const std::optional<int64_t>& isPaused() const { return isPaused_; }

 private:
  std::optional<model::TaskState> state_;
  std::optional<model::TransferAction> action_;
  std::optional<model::Time> nextRetryTime_;
  std::optional<int64_t> isPaused_;
};

// A partial update: only the values present are written. Which column each value writes
// depends on the store (the scan stores write State, Error and IsPaused only).
class UpdateTaskOption {
 public:
  std::optional<std::string> FileName;  // written by no store
  std::optional<model::TaskState> State;
  std::optional<int64_t> RetriedCount;
  std::optional<model::Time> NextRetryTime;
  std::optional<std::string> Error;
  std::optional<std::string> FileID;
  std::optional<int64_t> IsPaused;
  std::optional<std::string> ActionID;
  std::optional<int64_t> TaskType;
  std::optional<int64_t> CloudFileCreated;  // written by the task store only
  // What the history entry of a finished transfer says beyond the row's other columns: the
  // cloud's name of the file and whether it was a rapid upload (the task store only).
  std::optional<std::string> CloudFileName;
  std::optional<int64_t> RapidUpload;
  // An upload's (the task store only): whether a create may have made a file the row does not
  // record (TransferTask::UnrecordedCreate).
  std::optional<int64_t> UnrecordedCreate;
  // Written by the task store only.
  std::optional<std::string> LocalPath;
  std::optional<std::string> RenamedPath;
  std::optional<model::Time> StartTime;
  std::optional<model::Time> EndTime;
  // What a download task holds of its cloud file, written together when it takes a changed
  // record of the file (the task store only).
  struct CloudFileColumns {
    int64_t Size = 0;  // also the cloud file size
    std::string CloudCrc64;
    std::string CloudSha1;
    std::string LocalSha1;
    std::string CloudRevisionID;
    int64_t PartSize = 0;
  };
  std::optional<CloudFileColumns> CloudFile;
  // What an upload task holds of its local file, written together (the task store only; never
  // with CloudFile): the version of the file its upload is made of (model::LocalFileVersion),
  // and the size no file can have that a refused child keeps beside a Size of 0.
  struct LocalFileColumns {
    int64_t Size = 0;
    int64_t CloudFileSize = 0;
    model::Time LocalModifyAt;
    model::Time LocalChangeAt;
    uint64_t LocalDevice = 0;
    uint64_t LocalInode = 0;
    std::string LocalSha1;
  };
  std::optional<LocalFileColumns> LocalFile;

  void SetState(model::TaskState s) { State = s; }
  void SetRetriedCount(int64_t n) { RetriedCount = n; }
  void SetNextRetryTime(model::Time t) { NextRetryTime = t; }
  void SetError(std::string e) { Error = std::move(e); }
  void SetFileID(std::string id) { FileID = std::move(id); }
  void SetIsPaused(bool paused) { IsPaused = paused ? 1 : 0; }
  void SetActionID(std::string id) { ActionID = std::move(id); }
  void SetRetryReason(std::string r) { retryReason_ = std::move(r); }
  void SetTaskType(int64_t t) { TaskType = t; }
  void SetCloudFileCreated(bool created) { CloudFileCreated = created ? 1 : 0; }
  void SetCloudFileName(std::string name) { CloudFileName = std::move(name); }
  void SetRapidUpload(bool rapid) { RapidUpload = rapid ? 1 : 0; }
  void SetUnrecordedCreate(bool unrecorded) { UnrecordedCreate = unrecorded ? 1 : 0; }
  void SetCloudFile(CloudFileColumns columns) { CloudFile = std::move(columns); }
  void SetLocalFile(LocalFileColumns columns) { LocalFile = std::move(columns); }
  // The version of the local file `task` holds, with its CloudFileSize.
  void SetLocalVersion(const model::TransferTask& task);
  void SetFailReason(std::string r) { failReason_ = std::move(r); }
  void SetLocalPath(std::string path) { LocalPath = std::move(path); }
  void SetRenamedPath(std::string path) { RenamedPath = std::move(path); }
  void SetStartTime(model::Time t) { StartTime = t; }
  void SetEndTime(model::Time t) { EndTime = t; }
  // Takes every value `later` holds over this one's; the conditions stay this one's.
  void Merge(const UpdateTaskOption& later);
  // Leaves out every value `written` holds (written since, it is the row's latest); the
  // conditions stay.
  void Drop(const UpdateTaskOption& written);
  // Whether any value is held.
  bool HasValues() const;
  // Adds the condition that the row's column `key` equals `value`; the key must be a column
  // of the table.
  void AddCondition(std::string key, ColumnValue value) {
    conditionMap_[std::move(key)] = std::move(value);
  }
  void AddCondition(std::string key, bool value) {
    AddCondition(std::move(key), ColumnValue(int64_t{value ? 1 : 0}));
  }
  void AddCondition(std::string key, int64_t value) {
    AddCondition(std::move(key), ColumnValue(value));
  }
  void AddCondition(std::string key, int value) {
    AddCondition(std::move(key), ColumnValue(int64_t{value}));
  }
  void AddCondition(std::string key, const char* value) {
    AddCondition(std::move(key), ColumnValue(std::string(value)));
  }

  const std::optional<std::string>& retryReason() const { return retryReason_; }
  const std::optional<std::string>& failReason() const { return failReason_; }
  const std::map<std::string, ColumnValue>& conditionMap() const { return conditionMap_; }

 private:
  // Calls `f` on each value of `self` with the same value of `other`: the one list of the
  // values, for Merge, Drop and HasValues.
  template <class Self, class Other, class F>
  static void eachValue(Self& self, Other& other, F f);

  std::optional<std::string> retryReason_;
  std::optional<std::string> failReason_;
  std::map<std::string, ColumnValue> conditionMap_;
};

// Totals of a task store: task rows, bytes of their stored parts, sum of their sizes.
struct StatisticInfo {
  int64_t TaskCount = 0;
  int64_t TransferredSize = 0;
  int64_t TotalSize = 0;

  friend bool operator==(const StatisticInfo&, const StatisticInfo&) = default;
};

}  // namespace datatransfer::dao
