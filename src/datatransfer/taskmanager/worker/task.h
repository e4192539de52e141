// The unit that schedulers, pools and workers move: one stored row, shared between the thread
// that pulled it and the worker that runs it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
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

// The records the transfer engine works on at this moment, found by address: the engine's
// callbacks get the record by reference and use this to share it (the processing map keeps
// it, with its live progress, after the transfer returned). A file worker adds its task for
// the time of the transfer.
class LiveTasks {
 public:
  void Add(const TransferTaskPtr& task);
  void Remove(const model::TransferTask* task);
  // The shared record, or nullptr when the engine does not run it now.
  TransferTaskPtr Find(const model::TransferTask* task) const;

 private:
  mutable std::mutex mu_;  // guards tasks_
  std::unordered_map<const model::TransferTask*, TransferTaskPtr> tasks_;
};
using LiveTasksPtr = std::shared_ptr<LiveTasks>;

}  // namespace datatransfer::taskmanager::worker
