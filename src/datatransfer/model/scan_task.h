// Folder-scan rows: a local folder still to expand into upload tasks (table "ust") and a cloud
// folder still to expand into download tasks (table "dst"). The field order is the column
// order of each table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "datatransfer/model/task_state.h"
#include "datatransfer/model/time.h"

namespace datatransfer::model {

struct UploadScanTask {
  static constexpr std::string_view TableName() { return "ust"; }

  std::string TaskID;
  std::string ParentTaskID;  // the top-level scan row of the tree; empty for that row
  Time CreateTime;
  std::string LocalPath;
  uint64_t Ino = 0;
  Time LocalModifyAt;
  std::string CloudDriveID;
  std::string CloudShareID;
  std::string CloudParentFileID;
  std::string CloudFileID;
  std::string CloudRevisionID;
  std::string CloudFileName;
  int64_t MaxCurrency = 0;
  int64_t MaxSpeed = 0;
  int64_t MaxRetryCount = 0;
  int64_t RetriedCount = 0;
  Time NextRetryTime;
  int64_t Priority = 0;
  std::string CheckNameMode;
  int64_t IsPaused = 0;  // 1 paused
  TaskState State = TaskStateNew;
  std::string Error;  // text of the last scan failure
  int64_t DomainMode = DomainModeStandard;
  bool IgnoreRapidUpload = false;
  // The folder the user chose, in a row below the top-level one; empty in the top-level row,
  // and in rows that predate it.
  std::string LocalRootPath;

  // Computed from the key fields on every call, whatever TaskID holds.
  std::string GetTaskID() const;
  // CloudFileName, or else the base name of LocalPath.
  std::string GetFileName() const;
  // The folder below which no symbolic link is followed on the way to LocalPath: the one the
  // user chose; the row's own folder for the top-level row, and for a row that predates
  // LocalRootPath.
  std::string LocalRoot() const { return LocalRootPath.empty() ? LocalPath : LocalRootPath; }
};

struct DownloadScanTask {
  static constexpr std::string_view TableName() { return "dst"; }

  std::string TaskID;
  std::string ParentTaskID;
  Time CreateTime;
  std::string LocalPath;
  uint64_t Ino = 0;
  Time LocalModifyAt;
  std::string CloudDriveID;
  std::string CloudShareID;
  std::string CloudParentFileID;
  std::string CloudFileID;  // for a hosting domain, the folder's path
  std::string CloudRevisionID;
  std::string CloudFileName;
  int64_t MaxCurrency = 0;
  int64_t MaxSpeed = 0;
  int64_t MaxRetryCount = 0;
  int64_t RetriedCount = 0;
  Time NextRetryTime;
  int64_t Priority = 0;
  int64_t IsPaused = 0;
  TaskState State = TaskStateNew;
  std::string Error;
  std::string CheckNameMode;
  int64_t DomainMode = DomainModeStandard;
  // The folder the user chose as the download's destination, in a row below the top-level
  // one; empty in the top-level row, and in rows that predate it.
  std::string LocalRootPath;

  // Computed from the key fields on every call, whatever TaskID holds.
  std::string GetTaskID() const;
  // The folder below which no symbolic link is followed on the way to LocalPath: the one the
  // user chose to download into. The top-level row's LocalPath is the folder that the download
  // makes inside it, so its root is the folder that holds LocalPath; a row below it that
  // predates LocalRootPath takes its own folder.
  std::string LocalRoot() const;
};

}  // namespace datatransfer::model
