// The one core of both sides of a user's task manager: its task and scan stores, event bus,
// scan and file schedulers, the operations the facade calls, and the engine callbacks that
// record what the transfer engine reports and decide between retry and failure. What differs
// between the directions is data: the `Side` record (direction.h).
#pragma once

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "datatransfer/taskmanager/base_task_manager.h"
#include "datatransfer/taskmanager/direction.h"
#include "datatransfer/taskmanager/taskscheduler/task_scheduler.h"

namespace datatransfer::dao {
class HistoryDao;
}

namespace datatransfer::taskmanager {

template <class Side>
class sideTaskManager : public baseTaskManager {
 public:
  using Policy = typename Side::Policy;
  using Callback = typename Side::Callback;
  static constexpr const Direction& direction = Side::record;

  ~sideTaskManager() override;

  // A TransferTask (one file) or the side's scan row (one folder); anything else is ignored.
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
  Callback GetCallback();

  // The retry decision after a transfer ended without success.
  void processFailedTask(model::TransferTask& task);

  // Builds the side in `dbDir`/its folder and starts its schedulers.
  template <class Manager>
  friend base::Result<std::shared_ptr<Manager>> newSideTaskManager(
      const base::Context& ctx, const std::string& dbDir, std::shared_ptr<TaskManagerOption> option,
      std::shared_ptr<dao::HistoryDao> historyDao, std::shared_ptr<typename Manager::Policy> policy,
      int64_t routineCount);

 protected:
  sideTaskManager() = default;

  std::shared_ptr<Policy> policy_;

 private:
  // Opens the side's stores in `dbDir`/its folder, builds its engine and schedulers and starts
  // them.
  base::Error build(const base::Context& ctx, const std::string& dbDir,
                    std::shared_ptr<TaskManagerOption> option,
                    std::shared_ptr<dao::HistoryDao> historyDao, std::shared_ptr<Policy> policy,
                    int64_t routineCount);

  void onBegin(model::TransferTask& task);
  // The store's error when the transfer's IDs could not be stored.
  base::Error onFileCreated(model::TransferTask& task);
  void onPartCompleted(model::TransferTask& task, const model::PartPtr& part);
  void onFileComplete(model::TransferTask& task);
  void onTaskCanceled(model::TransferTask& task);
  // A download's rename is to take `localPath`, another name than the row's: the name is
  // stored first. The store's refusal stops the download before the rename, and the row waits
  // as it does when its Processing mark is refused.
  base::Error onRenaming(model::TransferTask& task, const std::string& localPath);
  // An upload's mark that a create may have made a file the row does not record
  // (TransferTask::UnrecordedCreate) is stored, with the version of the local file the create
  // is made of and the file it names. Refused, the create does not go, and the row waits as it
  // does when its Processing mark is refused.
  base::Error onCreating(model::TransferTask& task);

  // Sets the live records paused, or resumes the paused ones as Waiting.
  void pauseRecords();
  static void resumeRecord(model::TransferTask& t);
  void resumeRecords();
  // Writes into `update` what makes the next attempt start a new transfer, and drops the part
  // rows of the spent one.
  void forgetTransfer(const model::TransferTask& task, dao::UpdateTaskOption& update);
  // Deletes the stored parts of the task's transfer.
  void deleteStoredParts(const model::TransferTask& task);
  // Scans again, once, the folder for which `standIn` stands (worker::RowKind::FolderStandIn):
  // the folder's failed scan row runs again in place of the stand-in, or where its scan left
  // none (the folder was refused as a child of its parent's scan, or its own scan went with
  // its refusal), a scan row made as its parent's scan makes it. The stand-in goes: a scan that
  // refuses the folder again records a new one, with the reason it finds now.
  base::Error reopenFolder(const base::Context& ctx, const model::TransferTask& standIn);

  std::shared_ptr<dao::ScanTaskDao<typename Side::ScanRow>> scanTaskDao_;
  taskscheduler::TaskSchedulerPtr scanScheduler_;
  taskscheduler::TaskSchedulerPtr fileScheduler_;
};

template <class Manager>
base::Result<std::shared_ptr<Manager>> newSideTaskManager(
    const base::Context& ctx, const std::string& dbDir, std::shared_ptr<TaskManagerOption> option,
    std::shared_ptr<dao::HistoryDao> historyDao, std::shared_ptr<typename Manager::Policy> policy,
    int64_t routineCount);

extern template class sideTaskManager<UploadSide>;
extern template class sideTaskManager<DownloadSide>;

}  // namespace datatransfer::taskmanager
