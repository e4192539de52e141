// The local side of a download: the temporary file beside the target, flushing it, and moving
// it into place under the task's name-conflict rule.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "datatransfer/model/transfer_task.h"

namespace datatransfer::singlefiletransfer::zel::download {

// A temporary file as found: its size, and what tells it from another file that takes its
// name later (device and inode).
struct tempFile {
  int64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// Makes the temporary file when it is missing (an existing one keeps its bytes) and tells what
// is there.
base::Result<tempFile> openTempFile(const std::string& path);
// The CRC-64 of the `size` bytes at `offset` of the file at `path`; ErrDownloadStop once `ctx`
// has ended. A file that ends before is an error.
base::Result<uint64_t> crc64OfRange(const base::Context& ctx, const std::string& path,
                                    int64_t offset, int64_t size);
// ErrLocalPathIsFolder when a folder is where the file is to land and the task's name-conflict
// rule would have the file replace it.
base::Error refuseFolderTarget(const model::TransferTask& task);
base::Error truncateFile(const std::string& path, int64_t size);
// Flushes the file's data to disk.
base::Error syncFile(const std::string& path);

// Moves the temporary file to task.LocalPath. With CheckNameMode "auto_rename" an existing
// file is never replaced: the first free name of "base(n).ext" is taken (also when another
// file appears at the same moment) and LocalPath says which; any other mode replaces it. The
// folder is flushed afterwards so the new name survives a crash.
base::Error renameTmpFile(const std::string& tempPath, model::TransferTask& task);

// "report.txt" with n = 2 gives "report(2).txt"; "notes" gives "notes(2)". The extension is
// taken from the last path element only.
std::string autoRenamePath(const std::string& localPath, int n);
// Moves LocalPath to the first free automatic name while a file is at it.
void autoRenameTask(model::TransferTask& task);
// True when the path can be examined (a dangling symbolic link too); false without error
// when nothing is there; false with the error otherwise.
std::pair<bool, base::Error> pathExists(const std::string& path);

}  // namespace datatransfer::singlefiletransfer::zel::download
