#include "datatransfer/taskmanager/worker/scan_child.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "base/error/system_error.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "datatransfer/dao/file_transfer_task_dao.h"
#include "datatransfer/model/task_id.h"
#include "datatransfer/taskmanager/policy/policy.h"
#include "datatransfer/taskmanager/util/util.h"
#include "datatransfer/taskmanager/worker/worker.h"
#include "platform/eventbus/eventbus.h"

namespace datatransfer::taskmanager::worker {
namespace {

void take(UploadEntry& entry, const struct stat& st) {
  entry.isDir = S_ISDIR(st.st_mode);
  entry.size = int64_t(st.st_size);
  entry.modifyAt =
      model::Time::Local(base::UnixTime{int64_t(st.st_mtim.tv_sec), int32_t(st.st_mtim.tv_nsec)});
}

// The scan row of the folder `standIn` stands for, `row` holding the side's own cloud fields
// already: what the scan row of a child folder takes from the scan of its parent, as
// InheritFromScan gave it to the stand-in. The stand-in of a tree's own folder names that
// folder's row as its tree: the row is the tree's top-level one again, which names no tree and
// no chosen folder of its own.
template <class ScanRow>
ScanRow scanRowOf(const model::TransferTask& standIn, ScanRow row) {
  row.CloudDriveID = standIn.CloudDriveID;
  row.CloudShareID = standIn.CloudShareID;
  row.LocalPath = standIn.LocalPath;
  row.ParentTaskID = standIn.ParentTaskID;
  row.LocalRootPath = standIn.LocalRootPath;
  row.MaxSpeed = standIn.MaxSpeed;
  row.MaxCurrency = standIn.MaxCurrency;
  row.CheckNameMode = standIn.CheckNameMode;
  row.DomainMode = standIn.DomainMode;
  if (row.GetTaskID() == row.ParentTaskID) {
    row.ParentTaskID.clear();
    row.LocalRootPath.clear();
  }
  return row;
}

// The shortcut `entry` (its own path and information taken) is refused, for `why`.
void refuseShortcut(UploadEntry& entry, const std::string& why) {
  entry.kind = UploadEntry::Kind::Refused;
  entry.why =
      base::WithText(ErrShortcutTargetOutside, ErrShortcutTargetOutside.Text() + ": " + why);
}

}  // namespace

model::UploadScanTask UploadScanRowOf(const model::TransferTask& standIn) {
  model::UploadScanTask row;
  row.CloudParentFileID = standIn.CloudParentFileID;
  row.CloudFileName = standIn.CloudFileName;
  row.LocalModifyAt = standIn.LocalModifyAt;
  row.IgnoreRapidUpload = standIn.IgnoreRapidUpload;
  return scanRowOf(standIn, std::move(row));
}

model::DownloadScanTask DownloadScanRowOf(const model::TransferTask& standIn) {
  model::DownloadScanTask row;
  row.CloudFileID = standIn.CloudFileID;
  return scanRowOf(standIn, std::move(row));
}

base::Error FolderNow(const std::string& path) {
  return base::WithText(
      ErrLocalFileNotRegular,
      fmt::format("LocalFileNotRegular: {} is a folder now, not a file: upload it as a folder",
                  base::text::Quote(path)));
}

UploadEntry ExamineUploadEntry(int folderFd, const std::string& root, const std::string& folder,
                               const std::string& name) {
  UploadEntry entry;
  const std::string path = util::JoinPath(folder, name);
  // An entry shown under a name that can be listed: its own path, or its escaped form.
  const std::string shown =
      base::text::ValidUTF8(path) ? path : util::JoinPath(folder, ShownName(name));
  entry.path = shown;
  struct stat st {};
  // The entry is looked at in the folder the walk reached; one whose path the system cannot
  // name is refused as a look by its path would be, as every later step names it so.
  const bool tooLong = path.size() >= PATH_MAX;
  if (tooLong || ::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int e = tooLong ? ENAMETOOLONG : errno;
    const base::Error cause = base::NewSystemError("lstat", shown, e);
    // Gone since the folder was listed: nothing is left to upload. Any other failure (a path
    // too long for the system, a denied or failing disk) is never silently left out.
    entry.kind = e == ENOENT ? UploadEntry::Kind::Gone : UploadEntry::Kind::Refused;
    entry.why = e == ENOENT ? cause
                            : base::WithText(ErrLocalEntryUnreadable,
                                             ErrLocalEntryUnreadable.Text() + ": " + cause.Text());
    return entry;
  }
  take(entry, st);
  if (S_ISLNK(st.st_mode)) {
    entry.kind = UploadEntry::Kind::Link;
    entry.why = base::fs::NotRegularFile(shown, st.st_mode);
    return entry;
  }
  std::string childPath = path;
  mode_t type = st.st_mode & S_IFMT;
  // Only a regular file is read as a shortcut: anything else of that name (a FIFO, whose
  // read would wait for a writer for ever) is examined as any other entry.
  if (S_ISREG(st.st_mode) && util::IsLnkFile(name)) {
    entry.kind = UploadEntry::Kind::Skipped;
    auto target = util::GetLinkFileTargetPath(folderFd, name, path);
    if (!target) {
      entry.why = target.error();
      return entry;
    }
    // A shortcut may point anywhere on the disk; only what lies inside the folder the user
    // chose to upload is taken, wherever below it the shortcut stands. The refusal is listed
    // as the shortcut's own, so that the user sees it among the folder's tasks.
    if (!util::IsInside(root, *target)) {
      refuseShortcut(entry, fmt::format("{} leads to {}, which is not inside the folder chosen for "
                                        "upload, {}",
                                        base::text::Quote(shown), base::text::Quote(*target),
                                        base::text::Quote(root)));
      return entry;
    }
    struct stat tst {};
    auto at = base::fs::OpenParentBeneath(root, *target);
    if (!at) {
      entry.why = at.error();
      return entry;
    }
    if (::fstatat(at->folder.Get(), at->name.c_str(), &tst, AT_SYMLINK_NOFOLLOW) != 0) {
      entry.why = base::NewSystemError("stat", *target, errno);
      return entry;
    }
    // A folder is followed only downwards: one beside or above the shortcut may hold a
    // shortcut back to where it stands, and every round would make the tree one level deeper.
    if (S_ISDIR(tst.st_mode) && !util::IsInside(folder, *target)) {
      refuseShortcut(entry, fmt::format("{} leads to the folder {}, which does not lie below "
                                        "the folder holding the shortcut",
                                        base::text::Quote(shown), base::text::Quote(*target)));
      return entry;
    }
    take(entry, tst);
    type = tst.st_mode & S_IFMT;
    childPath = *target;
    entry.cloudName = model::BaseName(*target);
  }
  // Only valid UTF-8 can go into the texts the app reads, and only a regular file's bytes (or
  // a folder's entries) can be uploaded: a FIFO or a device would hold a worker for ever.
  if (!base::text::ValidUTF8(childPath)) {
    entry.kind = UploadEntry::Kind::Refused;
    entry.why = base::WithText(
        ErrLocalFileNameNotUTF8,
        fmt::format("LocalFileNameNotUTF8: {} is not valid UTF-8", base::text::Quote(childPath)));
    return entry;
  }
  if (!entry.isDir && type != S_IFREG) {
    entry.kind = UploadEntry::Kind::Refused;
    entry.why = base::fs::NotRegularFile(childPath, type);
    return entry;
  }
  entry.kind = entry.isDir ? UploadEntry::Kind::Folder : UploadEntry::Kind::File;
  entry.path = childPath;
  if (childPath == path) entry.cloudName.clear();
  return entry;
}

base::Error TakenLocally(int folder, const std::string& name, const std::string& path,
                         bool isFolder) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  const mode_t type = st.st_mode & S_IFMT;
  if (S_ISDIR(type) || (!isFolder && S_ISREG(type))) return {};
  if (isFolder) return base::MakeError<base::fs::StepError>(path, type);
  return base::fs::NotRegularFile(path, type);
}

void KeepSizeInRange(model::TransferTask& child) {
  if (child.Size < 0 || child.Size > policy::maxUploadFileSize) {
    child.CloudFileSize = child.Size;
    child.Size = 0;
  }
}

std::string ShownName(std::string_view name) {
  const std::string quoted = base::text::Quote(name);
  std::string out;
  out.reserve(quoted.size());
  for (char c : quoted) {
    if (c == '/') {
      out += "\\x2f";
    } else {
      out += c;
    }
  }
  return out;
}

base::Error RecordFailedChild(Worker& self, const base::Context& ctx,
                              dao::FileTransferTaskDao& taskDao, model::TransferTask& child,
                              const base::Error& reason, bool notify) {
  KeepSizeInRange(child);
  child.State = model::TaskStateFail;
  child.FailReason = reason.Text();
  child.Error = reason;
  base::Error err = taskDao.InsertTransferTask(ctx, child);
  self.Logger()->Warnf("ScanChildFailed",
                       {base::log::String("ParentTaskID", child.ParentTaskID),
                        base::log::String("LocalPath", child.LocalPath), base::log::Error(reason)});
  // Told once: a later run over the folder finds the child recorded already.
  if (notify && !err && self.Bus() != nullptr) self.Bus()->Publish(kErrorNotifyTopic, reason);
  return err;
}

}  // namespace datatransfer::taskmanager::worker
