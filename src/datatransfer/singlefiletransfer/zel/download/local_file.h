// The local side of a download: the temporary file beside the target, flushing it, and moving
// it into place under the task's name-conflict rule.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error/error.h"
#include "datatransfer/model/transfer_task.h"

namespace datatransfer::singlefiletransfer::zel::download {

// Makes the temporary file when it is missing (an existing one keeps its bytes) and gives its
// size.
base::Result<int64_t> openTempFile(const std::string& path);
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
