/*
 * Derives a transfer's ID and file paths, and gives threads access to the record they share. A
 * download's temporary name contains the task ID, so the ID has to stay the same for a later run
 * to find the file. Guarded fields pass one at a time through the getters and setters, while
 * Snapshot gathers them under one lock. PartMap has its own lock and copies its entries out before
 * a caller walks them.
 */
#include "datatransfer/model/transfer_task.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/fs/fs.h"
#include "datatransfer/model/task_id.h"

namespace datatransfer::model {

std::string TransferTask::GetTaskID() {
  if (!TaskID.empty()) return TaskID;
  // The fields are joined without escaping: the key text is what existing stores hold IDs of.
  if (Action == ActionUpload) {
    // An upload's computed ID is not kept: while TaskID is empty, each call follows the key fields
    // as they are then.
    return Md5Hex(fmt::format("{}-{}-{}-{}-{}-{}", LocalPath, CloudDriveID, CloudShareID,
                              CloudParentFileID, CloudFileName, static_cast<int64_t>(Action)));
  }
  // This writes TaskID without the lock, so the first call has to come before the record is
  // shared.
  TaskID = Md5Hex(fmt::format("{}-{}-{}-{}-{}-{}", LocalPath, CloudDriveID, CloudShareID,
                              CloudFileID, CloudRevisionID, static_cast<int64_t>(Action)));
  return TaskID;
}

std::string TransferTask::GetFileName() const {
  return CloudFileName.empty() ? BaseName(LocalPath) : CloudFileName;
}

LocalFileVersion TransferTask::Version() const {
  // The values follow the member order of LocalFileVersion; device and inode have the same type,
  // so swapping them would still compile.
  return {Size, LocalModifyAt, LocalChangeAt, LocalDevice, LocalInode, LocalSha1};
}

void TransferTask::SetVersion(const LocalFileVersion& v) {
  Size = v.Size;
  LocalModifyAt = v.ModifyAt;
  LocalChangeAt = v.ChangeAt;
  LocalDevice = v.Device;
  LocalInode = v.Inode;
  LocalSha1 = v.Sha1;
}

std::string TransferTask::LocalRoot() const {
  return LocalRootOf(LocalRootPath, ParentTaskID, guardedGet(LocalPath));
}

std::string LocalRootOf(const std::string& localRootPath, const std::string& parentTaskID,
                        const std::string& localPath) {
  // With no parent the result is localRootPath even when that is empty, which tells the caller
  // there is no root.
  if (!localRootPath.empty() || parentTaskID.empty()) return localRootPath;
  return base::fs::FolderOf(localPath);
}

namespace {

// The longest name the folder of `path` takes; 255 (the usual limit) when it cannot be asked.
size_t nameLimit(const std::string& path) {
  const size_t slash = path.rfind('/');
  // For "/f" the slash is at 0 and the cut would leave an empty path, hence the separate case for
  // "/".
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  // pathconf gives -1 both on failure and when there is no limit; either way 255 is used.
  const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : 255;
}

}  // namespace

std::string DownloadTempPath(const std::string& localPath, const std::string& taskID) {
  const std::string suffix = "." + taskID + ".download";
  const size_t slash = localPath.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t name = localPath.size() - nameStart;
  const size_t limit = nameLimit(localPath);
  // With a 32-digit ID the suffix takes 42 bytes, so under a limit of 255 a name of up to 213
  // bytes stays whole.
  if (name + suffix.size() <= limit) return localPath + suffix;
  // Too long for the folder: the name is cut, at the start of a UTF-8 character, to what
  // leaves room for the suffix. The task ID still names the task, and the same cut is made
  // on every run, so a resumed download finds its file.
  size_t keep = limit > suffix.size() ? limit - suffix.size() : 0;
  // Looks at the first byte to be dropped; a continuation byte there means the cut splits a
  // character. If a three-byte character starts at 212, a keep of 213 steps back to 212. The index
  // is in range because keep is below the name's length here.
  while (keep > 0 && (static_cast<unsigned char>(localPath[nameStart + keep]) & 0xC0) == 0x80) {
    --keep;
  }
  return localPath.substr(0, nameStart + keep) + suffix;
}

std::string TransferTask::GetDownloadTempPath() {
  const std::string id = GetTaskID();
  std::lock_guard lock(mu_);
  return DownloadTempPath(LocalPath, id);
}

// Each call locks for one field only, so two calls in a row may see different moments; values that
// must agree come from Snapshot.
int64_t TransferTask::GetPaused() const { return guardedGet(Paused); }
TaskState TransferTask::GetState() const { return guardedGet(State); }
base::Error TransferTask::GetError() const { return guardedGet(Error); }
void TransferTask::SetPaused(int64_t paused) { guardedSet(Paused, paused); }
void TransferTask::SetState(TaskState state) { guardedSet(State, state); }
void TransferTask::SetError(base::Error err) { guardedSet(Error, std::move(err)); }
void TransferTask::SetLocalPath(std::string path) { guardedSet(LocalPath, std::move(path)); }
void TransferTask::SetCloudFileID(std::string id) { guardedSet(CloudFileID, std::move(id)); }
void TransferTask::SetCloudParentFileID(std::string id) {
  guardedSet(CloudParentFileID, std::move(id));
}
void TransferTask::SetRapidUpload(bool rapid) { guardedSet(RapidUpload, rapid); }
void TransferTask::SetStartTime(Time t) { guardedSet(StartTime, t); }
void TransferTask::SetEndTime(Time t) { guardedSet(EndTime, t); }

TaskSnapshot TransferTask::Snapshot() const {
  TaskSnapshot s;
  s.TaskID = TaskID;
  s.Action = Action;
  s.Size = Size;
  s.CloudDriveID = CloudDriveID;
  s.LastCompletedSize = LastCompletedSize;
  s.TransferredSize = TransferredSize.Load();
  // The fields above need no lock: they are fixed before sharing or, for TransferredSize, atomic.
  // That count may therefore be slightly older than the state copied below.
  std::lock_guard lock(mu_);
  s.LocalPath = LocalPath;
  s.CloudParentFileID = CloudParentFileID;
  s.CloudFileID = CloudFileID;
  s.Error = Error;
  s.Paused = Paused;
  s.State = State;
  s.StartTime = StartTime;
  s.EndTime = EndTime;
  s.RapidUpload = RapidUpload;
  return s;
}

// Only the pointers are copied, so both maps refer to the same parts.
PartMap::PartMap(const PartMap& o) {
  std::lock_guard lock(o.mu_);
  parts_ = o.parts_;
}

PartMap& PartMap::operator=(const PartMap& o) {
  if (this == &o) return *this;
  // Copying through a local means the two locks are never held together, so threads assigning a to
  // b and b to a cannot deadlock.
  std::map<int64_t, PartPtr> copy;
  {
    std::lock_guard lock(o.mu_);
    copy = o.parts_;
  }
  std::lock_guard lock(mu_);
  parts_ = std::move(copy);
  return *this;
}

void PartMap::Store(int64_t partNumber, PartPtr part) {
  std::lock_guard lock(mu_);
  parts_[partNumber] = std::move(part);
}

PartPtr PartMap::Load(int64_t partNumber) const {
  std::lock_guard lock(mu_);
  auto it = parts_.find(partNumber);
  return it == parts_.end() ? nullptr : it->second;
}

void PartMap::Delete(int64_t partNumber) {
  std::lock_guard lock(mu_);
  parts_.erase(partNumber);
}

size_t PartMap::Size() const {
  std::lock_guard lock(mu_);
  return parts_.size();
}

void PartMap::Range(const std::function<bool(int64_t, const PartPtr&)>& f) const {
  std::map<int64_t, PartPtr> copy;
  {
    std::lock_guard lock(mu_);
    copy = parts_;
  }
  // The lock is released by now, so a slow f holds up no other thread, but it may be given a part
  // that has since been deleted.
  for (const auto& [n, p] : copy) {
    if (!f(n, p)) return;
  }
}

}  // namespace datatransfer::model
