// The unit that schedulers, pools and workers move: one stored row, shared between the thread
// that pulled it and the worker that runs it.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "datatransfer/model/scan_task.h"
#include "datatransfer/model/transfer_task.h"

namespace datatransfer::taskmanager::worker {

using TransferTaskPtr = std::shared_ptr<model::TransferTask>;
using UploadScanTaskPtr = std::shared_ptr<model::UploadScanTask>;
using DownloadScanTaskPtr = std::shared_ptr<model::DownloadScanTask>;

// A file task, an upload-scan row or a download-scan row; std::monostate (or a null pointer)
// is the absent task.
using Task = std::variant<std::monostate, TransferTaskPtr, UploadScanTaskPtr, DownloadScanTaskPtr>;

// True for std::monostate and for a null pointer of any kind.
bool IsAbsent(const Task& task);
// The task's ID; empty for the absent task.
std::string GetTaskID(const Task& task);

}  // namespace datatransfer::taskmanager::worker
