// The download side of a user's task manager: its task and download-scan stores, event bus,
// scan and file schedulers, and the engine callbacks that record what the downloader reports
// and decide between retry and failure.
#pragma once

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "datatransfer/dao/scan_task_dao.h"
#include "datatransfer/singlefiletransfer/zel/download/downloader.h"
#include "datatransfer/taskmanager/base_task_manager.h"
#include "datatransfer/taskmanager/policy/policy.h"
#include "datatransfer/taskmanager/taskscheduler/task_scheduler.h"

namespace datatransfer::dao {
class HistoryDao;
}

namespace datatransfer::taskmanager {

// A failed download waits this long times 2 to the power of its retried count.
inline constexpr std::chrono::seconds kDownloadRetryDelay{5};

class downloadTaskManager final : public baseTaskManager {
 public:
  ~downloadTaskManager() override;

  base::Error CreateDownloadTransferTask(const base::Context& ctx, const worker::Task& task);
  base::Error PauseTransferTask(const base::Context& ctx, const std::string& taskID);
  base::Error ResumeTransferTask(const base::Context& ctx, const std::string& taskID);
  base::Error PauseAllTransferTask(const base::Context& ctx);
  base::Error ResumeAllTransferTask(const base::Context& ctx);
  base::Error CancelTransferTask(const base::Context& ctx, const std::string& taskID);
  base::Error CancelAllTransferTask(const base::Context& ctx);
  base::Error ResolveFailedTask(const base::Context& ctx, const std::string& taskID);
  base::Error ResolveAllFailedTask(const base::Context& ctx);
  void StartProcessTask();
  // Stops and joins both schedulers, scan scheduler first, and empties the processing map.
  // Final.
  void StopProcessTask();
  void SetTransferRoutineCount(int64_t routineCount);
  singlefiletransfer::zel::download::DownloadCallback GetCallback();

  // The retry decision after a download ended without success.
  // Deletes the stored parts of a download whose parts did not make the file.
  void dropStoredParts(model::TransferTask& task);
  void processFailedTask(model::TransferTask& task);

 private:
  friend base::Result<std::shared_ptr<downloadTaskManager>> newDownloadTaskManager(
      const base::Context& ctx, const std::string& dbDir, std::shared_ptr<TaskManagerOption> option,
      std::shared_ptr<dao::HistoryDao> historyDao,
      std::shared_ptr<policy::FileDownloadPolicy> policy, int64_t downloadRoutineCount);
  downloadTaskManager() = default;

  void onDownloadBegin(model::TransferTask& task);
  void onFileCreated(model::TransferTask& task);
  void onPartCompleted(model::TransferTask& task, const model::PartPtr& part);
  void onFileComplete(model::TransferTask& task);
  void onTaskCanceled(model::TransferTask& task);

  std::shared_ptr<policy::FileDownloadPolicy> policy_;
  std::shared_ptr<dao::DownloadScanTaskDao> downloadScanTaskDao_;
  taskscheduler::TaskSchedulerPtr downloadScanScheduler_;
  taskscheduler::TaskSchedulerPtr downloadFileScheduler_;
};

// Builds the side in `dbDir`/"download" and starts its schedulers.
base::Result<std::shared_ptr<downloadTaskManager>> newDownloadTaskManager(
    const base::Context& ctx, const std::string& dbDir, std::shared_ptr<TaskManagerOption> option,
    std::shared_ptr<dao::HistoryDao> historyDao, std::shared_ptr<policy::FileDownloadPolicy> policy,
    int64_t downloadRoutineCount);

}  // namespace datatransfer::taskmanager
