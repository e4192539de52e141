// The child rows of a folder scan: what each takes from the scan row it was found in, and the
// children a scan cannot take (a name it refuses, a local name another cloud child of the folder
// took first, for itself or for its download's temporary file, an entry that is neither a
// regular file nor a folder, a shortcut that leads where the scan does not follow, a size no
// file of the service has). Those are stored as failed file tasks of the tree (state Fail, the
// reason as fail reason), so the app lists them with the reason among the folder's tasks and no
// scheduler ever pulls them, while the scan goes on with the rest.
#pragma once

#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "datatransfer/model/scan_task.h"
#include "datatransfer/model/transfer_task.h"

namespace datatransfer::dao {
class FileTransferTaskDao;
}

namespace datatransfer::taskmanager::worker {

class Worker;

// A child row (scan row or file task) takes the top-level task's ID, the folder the user chose
// and the folder's settings from the scan row it was found in.
template <class Child, class Parent>
void InheritFromScan(Child& child, const Parent& parent) {
  child.ParentTaskID = parent.ParentTaskID.empty() ? parent.TaskID : parent.ParentTaskID;
  child.LocalRootPath = parent.LocalRoot();
  child.MaxSpeed = parent.MaxSpeed;
  child.MaxCurrency = parent.MaxCurrency;
  child.CheckNameMode = parent.CheckNameMode;
  child.DomainMode = parent.DomainMode;
}

// What a scan refuses a child for; each failed child's error answers Is for one of these and
// says in its text which entry and why.
inline const base::Error ErrCloudFileNameRefused = base::NewError("CloudFileNameRefused");
// Another cloud child of the same folder took the local name first (as its own, or for its
// download's temporary file), or took the name the child's download writes its temporary file at.
inline const base::Error ErrCloudFileNameTaken = base::NewError("CloudFileNameTaken");
using base::fs::ErrLocalFileNotRegular;  // also what a transfer or a task creation refuses
// A local entry that could not be looked at (a path too long for the system, a denied or
// failing disk); its text gives the system's reason.
inline const base::Error ErrLocalEntryUnreadable = base::NewError("LocalEntryUnreadable");
inline const base::Error ErrLocalFileNameNotUTF8 = base::NewError("LocalFileNameNotUTF8");
// A shortcut that leads where the scan does not follow: anywhere but inside the folder the user
// chose, or to a folder that does not lie below the folder holding the shortcut (followed, such
// a folder could lead back to the shortcut, and the tree would grow without end).
inline const base::Error ErrShortcutTargetOutside = base::NewError("ShortcutTargetOutside");

// What a refused child that is a folder now stays refused for: ErrLocalFileNotRegular with the
// text "LocalFileNotRegular: <path, quoted> is a folder now, not a file: upload it as a folder".
// A folder is uploaded by a scan of its own, not as a child of the scan that listed the entry.
base::Error FolderNow(const std::string& path);

// What an upload's folder scan finds at the entry `name` of the local folder `folder` (open as
// `folderFd`, from the walk below `root`, the folder the user chose), and so what it does with
// it. The entry is looked at as it is, never through a link; a shortcut file (.lnk, a regular
// file read through its folder's descriptor) stands for the entry it leads to, looked at below
// `root` the same way: a file anywhere inside `root`, a folder only below `folder`. A shortcut
// that leads anywhere else is refused (ErrShortcutTargetOutside).
struct UploadEntry {
  enum class Kind {
    Gone,     // not there (any more): nothing to upload; `why` is the system's error
    Link,     // a symbolic link: left out
    Skipped,  // a shortcut that cannot be read or followed: left out, `why` logged
    Refused,  // a child the scan cannot take: stored failed with `why` as its reason
    Folder,   // listed by a scan row of its own
    File,     // a regular file, uploaded
  };
  Kind kind = Kind::Gone;
  // The path a child row of the entry holds: where a shortcut leads, and for a refusal the
  // entry's own path, in its shown form (ShownName) when it is not valid UTF-8.
  std::string path;
  std::string cloudName;  // a shortcut's: the name of what it leads to; else empty
  bool isDir = false;
  int64_t size = 0;
  model::Time modifyAt;
  base::Error why;
};
UploadEntry ExamineUploadEntry(int folderFd, const std::string& root, const std::string& folder,
                               const std::string& name);

// Why a download child cannot be put at its local name `path` (the entry `name` of the folder
// open as `folder`, reached by the walk from the folder the user chose): what stands there,
// when it is a symbolic link, a FIFO, a socket or a device, or for a folder (`isFolder`)
// anything but a folder. Nothing there, a regular file where a file goes (replaced, or under
// "auto_rename" left beside) or a folder (for a file, the download's own refusal) keep the
// child. The scan refuses a child by it, and a refused child made runnable again is looked at
// by it once more.
base::Error TakenLocally(int folder, const std::string& name, const std::string& path,
                         bool isFolder);

// The scan row of the folder that `standIn` stands for (a failed row of a folder that a scan
// could not take, RowKind::FolderStandIn), as the scan of its parent makes it: the folder's
// cloud fields and local path, its tree and the settings its parent gave it. The stand-in of a
// tree's own folder gives that tree's top-level row.
model::UploadScanTask UploadScanRowOf(const model::TransferTask& standIn);
model::DownloadScanTask DownloadScanRowOf(const model::TransferTask& standIn);

// A size no file can have is kept in CloudFileSize beside a Size of 0, so the side's totals
// stay sound and planning refuses the task.
void KeepSizeInRange(model::TransferTask& child);

// `name` as one element of a path that can be shown and stored: quoted and escaped
// (base::text::Quote) with "/" written as \x2f, so valid UTF-8 and never "", "." or "..".
std::string ShownName(std::string_view name);

// Stores `child` (filled as far as the entry allowed: its Action, LocalPath and cloud fields,
// LocalPath valid UTF-8) as a failed task for `reason`, and with `notify` publishes `reason`
// on "ErrorNotify". Its size is kept in range (KeepSizeInRange), so that planning refuses the
// task again should it be resolved. Gives the store's error; a child that an earlier run over
// the same folder recorded gives ErrorTaskAlreadyExisted.
base::Error RecordFailedChild(Worker& self, const base::Context& ctx,
                              dao::FileTransferTaskDao& taskDao, model::TransferTask& child,
                              const base::Error& reason, bool notify);

}  // namespace datatransfer::taskmanager::worker
