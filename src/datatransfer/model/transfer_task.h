// One file to upload or download: the in-memory task that planning, the transfer engine and
// the control API share, and the row layout of table "task". Fields marked run-time only are
// not stored.
//
// Threads. A record is shared once the transfer engine runs it: it sits in its side's
// processing map, and the control API, the progress stream and the statistics reach it from
// their own threads while the transfer (the worker that runs it and its part threads) keeps
// writing it. The rule:
//   - The fields marked [guarded] are guarded by the record's lock. Once the record is shared
//     every write goes through their setters, which take the lock; the transfer may read them
//     as they are. Paused and State are also written by control threads, and Error by part
//     threads, so every read of those three goes through its getter (IsPaused, GetPaused,
//     GetState, GetError).
//   - Threads other than the transfer never read the record itself: they take a Snapshot
//     (under the lock), and the processing map and the progress events hand out only those.
//   - TaskID, Action, Size, CloudDriveID and LastCompletedSize are set before the record is
//     shared and not changed afterwards; TransferredSize is atomic and ProcessingPartMap has
//     a lock of its own. Every other field belongs to the transfer alone.
// A record is copied only while no other thread writes it (before it is shared); anywhere
// else, take a Snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

// The lock of one record. A copy of a record gets a lock of its own.
class RecordLock {
 public:
  RecordLock() = default;
  RecordLock(const RecordLock&) noexcept {}
  RecordLock& operator=(const RecordLock&) noexcept { return *this; }
  void lock() const { mu_.lock(); }
  void unlock() const { mu_.unlock(); }

 private:
  mutable std::mutex mu_;
};

// What threads other than a record's transfer may read of it: the fields that the progress
// events and the statistics show, copied under the record's lock at one moment.
struct TaskSnapshot {
  std::string TaskID;
  TransferAction Action = TransferAction{0};
  std::string LocalPath;
  int64_t Size = 0;
  std::string CloudDriveID;
  std::string CloudParentFileID;
  std::string CloudFileID;
  int64_t LastCompletedSize = 0;
  int64_t TransferredSize = 0;
  base::Error Error;
  int64_t Paused = 0;
  TaskState State = TaskStateNew;
  Time StartTime;
  Time EndTime;
  bool RapidUpload = false;

  bool IsPaused() const { return Paused >= 1; }
};
using TaskSnapshotPtr = std::shared_ptr<const TaskSnapshot>;

// The file a download writes before the rename: LocalPath + "." + task ID + ".download", the
// name cut short (the same way every time) where it would pass the folder's name limit.
std::string DownloadTempPath(const std::string& localPath, const std::string& taskID);

// The version of a local file that an upload is made of: what the kernel says of the file (its
// size, modification and change times, device and inode, of which no user can set back all) and
// the SHA-1 of its content that the upload's create announced (empty: none was). An upload holds
// its local file to this one record, from the create that may make its cloud file until the
// file is complete. Device and inode 0: not known (a row that predates them, or one that nothing
// was made of yet).
struct LocalFileVersion {
  int64_t Size = 0;
  Time ModifyAt;
  Time ChangeAt;
  uint64_t Device = 0;
  uint64_t Inode = 0;
  std::string Sha1;

  bool IdentityKnown() const { return Device != 0 || Inode != 0; }
  friend bool operator==(const LocalFileVersion&, const LocalFileVersion&) = default;
};

// TransferTask::LocalRoot of a row with these fields, for what holds a row's fields without
// the row.
std::string LocalRootOf(const std::string& localRootPath, const std::string& parentTaskID,
                        const std::string& localPath);

struct TransferTask {
  static constexpr std::string_view TableName() { return "task"; }

  std::string TaskID;
  std::string ParentTaskID;
  std::string LocalPath;  // [guarded]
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
  std::string CloudParentFileID;  // [guarded]
  std::string CloudFileID;        // [guarded]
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
  base::Error Error;  // run-time only [guarded]
  std::string RetryReason;
  int64_t TotalChildrenNum = 0;
  int64_t TotalChildrenSize = 0;
  int64_t CompletedChildrenSize = 0;
  int64_t CompletedChildrenNum = 0;
  int64_t TaskType = TaskTypeMiddleFile;
  int64_t Paused = 0;              // 1 paused [guarded]
  TaskState State = TaskStateNew;  // [guarded]
  Time StartTime;                  // [guarded]
  Time EndTime;                    // [guarded]
  bool IgnoreRapidUpload = false;
  std::string DownloadUrl;  // run-time only
  std::string FailReason;
  bool ParallelUpload = false;  // run-time only
  std::string CheckNameMode;
  std::string Location;
  std::string UserMeta;
  std::string ProofCode;        // run-time only
  bool ExistedInCloud = false;  // run-time only
  std::string LocalCrc64;       // run-time only
  // Run-time only: an earlier attempt had begun on the row when it was taken up (it was stored
  // Processing, or with parts, or with the name its rename took), so the attempt's file may be
  // in place already.
  bool Begun = false;
  std::string CloudCrc64;
  // CloudFileID names a file this task created, not one that existed before it, so it may
  // be removed or replaced when its content turns out wrong. False in rows that predate it.
  bool CloudFileCreated = false;
  // The folder below which no symbolic link is followed on the way to LocalPath (LocalRoot):
  // for a child of a folder transfer, the folder the user chose for it; for a single-file
  // upload of what was a regular file when the task was made, the folder that holds it. Empty
  // for any other single file, and in rows that predate it.
  std::string LocalRootPath;
  // A download's: the path its rename moves the file to when that is another name than
  // LocalPath (the next free name under "auto_rename"), stored before the rename, so that a
  // later attempt, after a restart too, finds the file where it went instead of fetching it
  // again beside itself. Empty until such a rename is due, and in rows that predate it.
  std::string RenamedPath;
  // The cloud file was complete from content the service held, with no byte sent. Stored with
  // the row's Completed, as its cloud name is, so that a history entry written from the row says
  // what happened. False in rows that predate it. [guarded]
  bool RapidUpload = false;
  // An upload's: a create was sent whose cloud file the row does not record (its reply lost, or
  // its file ID not stored), so a file it made may stand in the cloud unknown to the row. Set and
  // stored before a create goes; cleared with the file ID's write, or when the service is known
  // to have refused every create that went. A create of a row so marked first looks for that
  // file. Rows an earlier build left begun without a cloud file have it set when the column is
  // added.
  bool UnrecordedCreate = false;
  // An upload's: with Size, LocalModifyAt and LocalSha1, the version of the local file its upload
  // is made of (LocalFileVersion). Zero in rows that predate them.
  Time LocalChangeAt;
  uint64_t LocalDevice = 0;
  uint64_t LocalInode = 0;
  // Run-time only: the version a create of an earlier attempt that may have made a cloud file
  // was made of (the row's record as the attempt took it up, set on a row with UnrecordedCreate),
  // by which the attempt looks for that file while the local file may be another version now.
  std::optional<LocalFileVersion> EarlierCreate;

  // The stored TaskID when set; otherwise the ID computed from the key fields, which a task
  // that is not an upload also keeps in TaskID.
  std::string GetTaskID();
  // CloudFileName, or else the base name of LocalPath.
  std::string GetFileName() const;
  // The version of the local file the task records (Size, LocalModifyAt, LocalChangeAt,
  // LocalDevice, LocalInode, LocalSha1), and the record made `v`.
  LocalFileVersion Version() const;
  void SetVersion(const LocalFileVersion& v);
  // The folder below which no symbolic link is followed on the way to LocalPath: LocalRootPath
  // when set, or for a child of a folder transfer in a row that predates it, the child's own
  // folder; for a single file without it, none (empty): its path is taken as the user gave it.
  // Safe to call from any thread (LocalPath is read under the lock).
  std::string LocalRoot() const;
  // LocalPath + "." + task ID + ".download": the file a download writes before the rename.
  // Where that name would pass the folder's name limit, LocalPath's last element is cut short
  // (the same way every time) to make room.
  std::string GetDownloadTempPath();

  // The guarded fields (see the top of this file).
  bool IsPaused() const { return GetPaused() >= 1; }
  int64_t GetPaused() const;
  TaskState GetState() const;
  base::Error GetError() const;
  void SetPaused(int64_t paused);
  void SetState(TaskState state);
  void SetError(base::Error err);
  void SetLocalPath(std::string path);
  void SetCloudFileID(std::string id);
  void SetCloudParentFileID(std::string id);
  void SetRapidUpload(bool rapid);
  void SetStartTime(Time t);
  void SetEndTime(Time t);

  // What other threads may read, copied under the lock.
  TaskSnapshot Snapshot() const;

 private:
  template <class T>
  T guardedGet(const T& field) const {
    std::lock_guard lock(mu_);
    return field;
  }
  template <class T>
  void guardedSet(T& field, T value) {
    std::lock_guard lock(mu_);
    field = std::move(value);
  }

  RecordLock mu_;  // guards the fields marked [guarded]
};

}  // namespace datatransfer::model
