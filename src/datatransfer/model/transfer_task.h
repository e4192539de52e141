// One file to upload or download: the in-memory task that planning, the transfer engine and
// the control API share, and the row layout of table "task". Fields marked run-time only are
// not stored.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "datatransfer/model/task_state.h"
#include "datatransfer/model/time.h"
#include "datatransfer/model/transfer_part.h"

namespace datatransfer::model {

// A 64-bit counter that several transfer threads add to at once. Copying a task copies the
// value read at that moment.
class AtomicInt64 {
 public:
  AtomicInt64() = default;
  AtomicInt64(int64_t v) : v_(v) {}  // NOLINT: used like a plain integer field
  AtomicInt64(const AtomicInt64& o) : v_(o.Load()) {}
  AtomicInt64& operator=(const AtomicInt64& o) {
    Store(o.Load());
    return *this;
  }

  int64_t Load() const { return v_.load(std::memory_order_relaxed); }
  void Store(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  // Returns the new value.
  int64_t Add(int64_t d) { return v_.fetch_add(d, std::memory_order_relaxed) + d; }

 private:
  std::atomic<int64_t> v_{0};
};

// The parts in flight, by part number; used by several part threads at once. Copying takes a
// snapshot of the entries.
class PartMap {
 public:
  PartMap() = default;
  PartMap(const PartMap& o);
  PartMap& operator=(const PartMap& o);

  void Store(int64_t partNumber, PartPtr part);
  PartPtr Load(int64_t partNumber) const;  // nullptr when absent
  void Delete(int64_t partNumber);
  size_t Size() const;
  // Calls `f` for each entry in part-number order until it returns false. `f` must not call
  // back into this map.
  void Range(const std::function<bool(int64_t, const PartPtr&)>& f) const;

 private:
  mutable std::mutex mu_;  // guards parts_
  std::map<int64_t, PartPtr> parts_;
};

struct TransferTask {
  static constexpr std::string_view TableName() { return "task"; }

  std::string TaskID;
  std::string ParentTaskID;
  std::string LocalPath;
  TransferAction Action = TransferAction{0};
  std::string ActionID;
  Time CreateTime;
  int64_t CreateID = 0;
  std::string MountPoint;
  uint64_t Ino = 0;
  int64_t Size = 0;
  Time LocalModifyAt;
  bool IsDir = false;
  bool IsHidden = false;
  bool IsReadable = false;
  bool IsSymlink = false;
  std::string Owner;
  std::string Group;
  std::string LocalSha1;
  std::string PreHash;
  std::string CloudDriveID;
  std::string CloudShareID;
  std::string CloudParentFileID;
  std::string CloudFileID;
  std::string CloudRevisionID;
  std::string CloudFileName;
  std::string CloudSha1;
  std::string CloudContentType;
  int64_t CloudFileSize = 0;
  Time CloudModifyAt;
  int64_t DomainMode = DomainModeStandard;
  PartList CompletedPartList;     // the stored parts of ActionID, loaded with the task
  PartList ToDoPartList;          // run-time only
  PartMap ProcessingPartMap;      // run-time only
  int64_t LastCompletedSize = 0;  // run-time only
  AtomicInt64 TransferredSize;    // run-time only
  int64_t Progress = 0;           // run-time only
  int64_t PartSize = 0;
  int64_t PartCount = 0;
  bool UseInternalUrl = false;  // run-time only
  int64_t MaxCurrency = 0;
  int64_t RoutineCount = 0;  // run-time only
  int64_t MaxSpeed = 0;
  int64_t MaxRetryCount = 0;
  int64_t RetriedCount = 0;
  Time NextRetryTime;
  int64_t Priority = 0;
  base::Error Error;  // run-time only
  std::string RetryReason;
  int64_t TotalChildrenNum = 0;
  int64_t TotalChildrenSize = 0;
  int64_t CompletedChildrenSize = 0;
  int64_t CompletedChildrenNum = 0;
  int64_t TaskType = TaskTypeMiddleFile;
  int64_t Paused = 0;  // 1 paused
  TaskState State = TaskStateNew;
  Time StartTime;
  Time EndTime;
  bool IgnoreRapidUpload = false;
  std::string DownloadUrl;  // run-time only
  std::string FailReason;
  bool RapidUpload = false;     // run-time only
  bool ParallelUpload = false;  // run-time only
  std::string CheckNameMode;
  std::string Location;
  std::string UserMeta;
  std::string ProofCode;        // run-time only
  bool ExistedInCloud = false;  // run-time only
  std::string LocalCrc64;       // run-time only
  std::string CloudCrc64;
  // CloudFileID names a file this task created, not one that existed before it, so it may
  // be removed or replaced when its content turns out wrong. False in rows that predate it.
  bool CloudFileCreated = false;

  // The stored TaskID when set; otherwise the ID computed from the key fields, which a task
  // that is not an upload also keeps in TaskID.
  std::string GetTaskID();
  // CloudFileName, or else the base name of LocalPath.
  std::string GetFileName() const;
  // LocalPath + "." + task ID + ".download": the file a download writes before the rename.
  // Where that name would pass the folder's name limit, LocalPath's last element is cut short
  // (the same way every time) to make room.
  std::string GetDownloadTempPath();
  bool IsPaused() const { return Paused >= 1; }
};

}  // namespace datatransfer::model
