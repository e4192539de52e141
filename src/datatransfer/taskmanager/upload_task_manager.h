// The upload side of a user's task manager: its task and upload-scan stores, event bus, scan
// and file schedulers, and the engine callbacks that record what the uploaders report and
// decide between retry and failure.
#pragma once

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "datatransfer/dao/scan_task_dao.h"
#include "datatransfer/singlefiletransfer/zel/upload/uploader.h"
#include "datatransfer/taskmanager/base_task_manager.h"
#include "datatransfer/taskmanager/policy/policy.h"
#include "datatransfer/taskmanager/taskscheduler/task_scheduler.h"

namespace datatransfer::dao {
class HistoryDao;
}

namespace datatransfer::taskmanager {

// How long a failed upload waits before its next attempt.
inline constexpr std::chrono::seconds kUploadRetryDelay{10};

class uploadTaskManager final : public baseTaskManager {
 public:
  ~uploadTaskManager() override;

  base::Error CreateTransferTask(const base::Context& ctx, const worker::Task& task);
  base::Error PauseTransferTask(const base::Context& ctx, const std::string& taskID);
  base::Error ResumeTransferTask(const base::Context& ctx, const std::string& taskID);
  base::Error PauseAllTransferTask(const base::Context& ctx);
  base::Error ResumeAllTransferTask(const base::Context& ctx);
  base::Error CancelTransferTask(const base::Context& ctx, const std::string& taskID);
  base::Error CancelAllTransferTask(const base::Context& ctx);
  base::Error ResolveFailedTask(const base::Context& ctx, const std::string& taskID);
  base::Error ResolveAllFailedTask(const base::Context& ctx);
  void StartProcessTask();
  // Stops and joins both schedulers, scan scheduler first. Final.
  void StopProcessTask();
  void SetTransferRoutineCount(int64_t routineCount);
  void SetMaxFileSize(int64_t fileSize);
  base::Error SetAllowUploadFileCategoryRegexp(const std::string& regex);
  base::Error SetCustomUploadFileCategoryRegexp(const std::string& regex);
  singlefiletransfer::zel::upload::UploadCallback GetCallback();

  // The retry decision after an upload ended without success.
  void processFailedTask(model::TransferTask& task);

 private:
  // Writes into `update` what makes the next attempt start a new upload, and drops the part
  // rows of the spent one.
  void forgetUpload(const model::TransferTask& task, dao::UpdateTaskOption& update);
  friend base::Result<std::shared_ptr<uploadTaskManager>> newUploadTaskManager(
      const base::Context& ctx, const std::string& dbDir, std::shared_ptr<TaskManagerOption> option,
      std::shared_ptr<dao::HistoryDao> historyDao, std::shared_ptr<policy::FileUploadPolicy> policy,
      int64_t uploadRoutineCount);
  uploadTaskManager() = default;

  void onUploadBegin(model::TransferTask& task);
  void onFileCreated(model::TransferTask& task);
  void onPartCompleted(model::TransferTask& task, const model::PartPtr& part);
  void onFileComplete(model::TransferTask& task);
  void onTaskCanceled(model::TransferTask& task);

  std::shared_ptr<policy::FileUploadPolicy> policy_;
  std::shared_ptr<dao::UploadScanTaskDao> uploadScanTaskDao_;
  taskscheduler::TaskSchedulerPtr uploadScanScheduler_;
  taskscheduler::TaskSchedulerPtr uploadFileScheduler_;
};

// Builds the side in `dbDir`/"upload" and starts its schedulers.
base::Result<std::shared_ptr<uploadTaskManager>> newUploadTaskManager(
    const base::Context& ctx, const std::string& dbDir, std::shared_ptr<TaskManagerOption> option,
    std::shared_ptr<dao::HistoryDao> historyDao, std::shared_ptr<policy::FileUploadPolicy> policy,
    int64_t uploadRoutineCount);

}  // namespace datatransfer::taskmanager
