// The local side of a download: the temporary file beside the target, flushing it, and moving
// it into place under the task's name-conflict rule.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "datatransfer/model/transfer_task.h"

namespace datatransfer::singlefiletransfer::zel::download {

// The folder the download's file lands in, open (O_PATH), reached from the folder the user
// chose without following a symbolic link (model::TransferTask::LocalRoot). The temporary file
// is made, looked at, flushed, renamed into place and removed relative to it (openat,
// renameat), so that what the folders on the way become meanwhile moves nothing elsewhere; and
// before the temporary file is made and before the rename, checkFolderStillAtPath makes sure
// that the folder held is still the one its path leads to. A folder on the way that is a link
// now, or not a folder, gives ErrLocalFolderReplaced, and nothing is written below it.
base::Result<base::fs::Fd> openLocalFolder(const model::TransferTask& task);
// ErrLocalFolderReplaced unless `folder`, opened by openLocalFolder(task), is still the folder
// that the same walk from the chosen folder reaches now (same device and inode). A folder moved
// away meanwhile (perhaps out of the chosen folder, into someone else's) or replaced by another
// gets nothing made or renamed into it: a file put there would not be where its row says, nor
// below the folder the user chose.
base::Error checkFolderStillAtPath(const base::fs::Fd& folder, const model::TransferTask& task);
// The folder that holds `path`, reached from `root` (a task's LocalRoot) as openLocalFolder
// reaches it.
base::Result<base::fs::Fd> openFolderOf(const std::string& root, const std::string& path);
// Removes the name `path` from `folder` (never what it may point at); a name that is not there
// is no error.
base::Error removeName(const base::fs::Fd& folder, const std::string& path);
// Removes a download's temporary file `tempPath` (model::DownloadTempPath) the way the
// downloader does, relative to its folder reached from `root` (the task's LocalRoot) without
// following a link: every removal of a temporary file goes this way. A folder on the way that
// is a link now, or not a folder, removes nothing and gives ErrLocalFolderReplaced; a folder or
// a file that is not there is no error.
base::Error removeTempFileBeneath(const std::string& root, const std::string& tempPath);

// The temporary file, open for reading and writing: its size when opened, and what tells it
// from another file that takes its name later (device and inode). `removed` says what was at
// the path and was removed as a name (never what it pointed at) to make the file afresh; empty
// when the file there was the download's own, or there was none.
struct tempFile {
  base::fs::Fd fd;
  int64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  std::string removed;
};

// Opens the temporary file, making it when it is missing (an existing one keeps its bytes).
// Only a regular file with one name that the engine's OS user owns is the download's own
// (parttransfer::NotOwnFile): a symbolic link is not followed, and a link, a FIFO or a device,
// a second name of another file, or a file of another user is removed and the file made
// afresh (O_EXCL).
base::Result<tempFile> openTempFile(const base::fs::Fd& folder, const std::string& path);
// The CRC-64 of the `size` bytes at `offset` of the file open as `fd` (at `path`), as the disk
// holds them; ErrDownloadStop once `ctx` has ended. A file that ends before is an error.
base::Result<uint64_t> crc64OfRange(const base::Context& ctx, int fd, const std::string& path,
                                    int64_t offset, int64_t size);
// ErrLocalPathIsFolder when a folder is where the file is to land and the task's name-conflict
// rule would have the file replace it.
base::Error refuseFolderTarget(const base::fs::Fd& folder, const model::TransferTask& task);
base::Error truncateFile(int fd, const std::string& path, int64_t size);
// Flushes the data of the file open as `fd` (at `path`) to disk.
base::Error syncFile(int fd, const std::string& path);
// Flushes `folder`, which holds the file at `path`, so that a name moved into place survives a
// crash as the data before it did: a folder whose flush fails may lose it. A file system that
// does not flush folders answers EINVAL or ENOTSUP; that is taken as done (and logged once, as
// FolderFlushNotSupported), every other error is the failure.
base::Error syncFolder(const base::fs::Fd& folder, const std::string& path);
// The flush of syncFile, and of the folder after the rename (fsync); tests replace it to fail a
// flush the way a failing disk does.
extern std::function<int(int fd)> hookFsync;
// ErrTempFileReplaced unless `path` still names the file open as `fd` in `folder`: what the
// download wrote is what is moved into place, never whatever took its name meanwhile.
base::Error checkStillNamed(int fd, const base::fs::Fd& folder, const std::string& path);

// Moves the temporary file of `folder` to task.LocalPath, in the same folder. With CheckNameMode
// "auto_rename" an existing file is never replaced: the first free name of "base(n).ext" is taken
// (also when another file appears at the same moment) and LocalPath says which; any other mode
// replaces it. A name other than the one the task has recorded (RenamedPath, else LocalPath) is
// handed to `record` before the rename moves the file there, and becomes RenamedPath; an error
// of `record` is returned as ErrRenameNotRecorded, and nothing is renamed. `ready`, when given,
// runs right before each rename (checkFolderStillAtPath): its error is returned and nothing is
// renamed. The folder is flushed afterwards so the new name survives a crash (syncFolder,
// through hookFsync); a flush that fails is the error, though the file has its new name.
using RecordName = std::function<base::Error(const std::string& localPath)>;
base::Error renameTmpFile(const base::fs::Fd& folder, const std::string& tempPath,
                          model::TransferTask& task, const RecordName& record = {},
                          const std::function<base::Error()>& ready = {});
// Where a download's file lands by what its task has recorded: RenamedPath when it is a name
// in LocalPath's folder, else LocalPath.
std::string recordedTarget(const model::TransferTask& task);

// "report.txt" with n = 2 gives "report(2).txt"; "notes" gives "notes(2)". The extension is
// taken from the last path element only.
std::string autoRenamePath(const std::string& localPath, int n);
// Moves LocalPath to the first free automatic name while a file is at it.
void autoRenameTask(model::TransferTask& task);
// True when the path can be examined (a dangling symbolic link too); false without error
// when nothing is there; false with the error otherwise.
std::pair<bool, base::Error> pathExists(const std::string& path);

}  // namespace datatransfer::singlefiletransfer::zel::download
