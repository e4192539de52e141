#include <stdexcept>

#include "base/log/log.h"
#include "datatransfer/dao/file_transfer_task_dao.h"
#include "datatransfer/dao/history_dao.h"
#include "datatransfer/model/history_entry.h"
#include "datatransfer/singlefiletransfer/zel/download/downloader.h"
#include "datatransfer/singlefiletransfer/zel/upload/uploader.h"
#include "datatransfer/taskmanager/policy/policy.h"
#include "datatransfer/taskmanager/worker/span.h"
#include "datatransfer/taskmanager/worker/workers.h"

namespace datatransfer::taskmanager::worker {
namespace {

namespace upload = singlefiletransfer::zel::upload;
namespace download = singlefiletransfer::zel::download;

TransferTaskPtr transferTaskOf(const Task& t) {
  auto* p = std::get_if<TransferTaskPtr>(&t);
  if (p == nullptr || *p == nullptr) throw std::logic_error("file worker: not a transfer task");
  return *p;
}

// Marks the row Processing unless it is paused. When no row changed, the row is read back and
// its paused flag copied, so that the transfer engine stops a paused task at once. Returns the
// error that ends the processing (the row cannot be read), and sets `final` to the error of
// the update.
base::Error markProcessing(const base::Context& ctx, dao::FileTransferTaskDao& taskDao,
                           model::TransferTask& task, base::Error& final) {
  task.State = model::TaskStateProcessing;
  dao::UpdateTaskOption update;
  update.SetState(model::TaskStateProcessing);
  update.AddCondition("paused", int64_t{0});
  base::Error err = taskDao.UpdateTask(ctx, task.TaskID, update);
  if (!err) return {};
  final = err;
  auto row = taskDao.GetTransferTask(ctx, task.TaskID);
  if (!row) return row.error();
  task.Paused = row->Paused;
  return {};
}

// Lists the task as run by the engine for the time of the transfer.
struct LiveGuard {
  LiveGuard(const LiveTasksPtr& live, const TransferTaskPtr& task) : live(live), task(task) {
    if (live) live->Add(task);
  }
  ~LiveGuard() {
    if (live) live->Remove(task.get());
  }
  const LiveTasksPtr& live;
  const TransferTaskPtr& task;
};

}  // namespace

WorkerPtr NewFileUploadWorker(const base::Context& ctx, std::shared_ptr<zel::Zel> zel,
                              TaskDaoPtr fileTaskDao, HistoryDaoPtr historyDao,
                              TaskChanPtr taskChan, UploadPolicyPtr policy,
                              std::shared_ptr<upload::UploaderFactory> uploaderFactory,
                              BusPtr eventBus, LiveTasksPtr live) {
  auto process = [fileTaskDao, historyDao, policy, uploaderFactory, live](Worker& self,
                                                                          const Task& t) {
    if (IsAbsent(t)) return;
    const TransferTaskPtr task = transferTaskOf(t);
    TaskSpan span(self.Context(), "FileUploadWorker.Process", task->TaskID, task->ParentTaskID);
    if (self.IsStopped()) return;
    base::Error final;
    // The final error reaches the user's error stream on every way out.
    struct Reporter {
      Worker& self;
      base::Error& final;
      ~Reporter() { self.processErrr(final); }
    } reporter{self, final};

    if (base::Error err = markProcessing(span.ctx, *fileTaskDao, *task, final)) {
      final = err;
      return;
    }
    if (self.IsStopped()) return;
    policy->InitTransferTask(span.ctx, *task);
    if (base::Error err = policy->ValidateTask(span.ctx, *task)) {
      task->Error = err;
      final = err;
      return;
    }
    auto log = self.Logger();
    log->Infof("BeginToUpload", {base::log::String("TaskID", task->TaskID),
                                 base::log::String("LocalPath", task->LocalPath),
                                 base::log::String("FileID", task->CloudFileID),
                                 base::log::String("UploadID", task->ActionID)});
    auto uploader = uploaderFactory->GetUploader(span.ctx, *task);
    {
      LiveGuard held(live, task);
      final = uploader ? uploader->Upload(span.ctx, *task) : base::NewError("no uploader");
    }
    if (!final) {
      if (historyDao) {
        auto entry = historyDao->InsertHistory(span.ctx, model::GetHistoryEntry(*task));
        if (!entry) {
          // The row stays, so the finished file is not forgotten; a later pass finds it
          // complete in the cloud.
          final = entry.error();
          return;
        }
      }
      final = fileTaskDao->DeleteTransferTask(span.ctx, *task);
      return;
    }
    log->Warnf("UploadFailed", {base::log::Error(final), base::log::String("TaskID", task->TaskID),
                                base::log::String("LocalPath", task->LocalPath),
                                base::log::String("FileID", task->CloudFileID),
                                base::log::String("UploadID", task->ActionID)});
    // The task manager has decided between retry and failure already (a vanished upload is
    // retried with a new one); the row is kept either way.
    task->Error = final;
  };
  return std::make_shared<Worker>(ctx, std::move(zel), std::move(taskChan), std::move(process),
                                  std::move(eventBus), "uploadFileTask");
}

WorkerPtr NewFileDownloadWorker(const base::Context& ctx, std::shared_ptr<zel::Zel> zel,
                                TaskDaoPtr taskDao, HistoryDaoPtr historyDao, TaskChanPtr taskChan,
                                DownloadPolicyPtr policy,
                                std::shared_ptr<download::DownloaderFactory> downloaderFactory,
                                BusPtr eventBus, LiveTasksPtr live) {
  auto process = [taskDao, historyDao, policy, downloaderFactory, live](Worker& self,
                                                                        const Task& t) {
    if (IsAbsent(t)) return;
    const TransferTaskPtr task = transferTaskOf(t);
    TaskSpan span(self.Context(), "FileDownloadWorker.Process", task->TaskID, task->ParentTaskID);
    if (self.IsStopped()) return;
    base::Error final;
    struct Reporter {
      Worker& self;
      base::Error& final;
      ~Reporter() { self.processErrr(final); }
    } reporter{self, final};

    if (base::Error err = markProcessing(span.ctx, *taskDao, *task, final)) {
      final = err;
      return;
    }
    if (self.IsStopped()) return;
    policy->InitTransferTask(span.ctx, *task);
    auto downloader = downloaderFactory->GetDownloader(span.ctx);
    {
      LiveGuard held(live, task);
      final = downloader ? downloader->Download(span.ctx, *task) : base::NewError("no downloader");
    }
    if (final) return;
    auto log = self.Logger();
    if (base::Error err = taskDao->DeleteTransferTask(span.ctx, *task)) {
      log->Warnf("DeleteTaskFailed", {base::log::String("DownloadTask", task->TaskID)});
      final = err;
      return;
    }
    if (historyDao) {
      auto entry = historyDao->InsertHistory(span.ctx, model::GetHistoryEntry(*task));
      if (!entry) {
        log->Warnf("InsetHistoryFailed", {base::log::String("DownloadTask", task->TaskID),
                                          base::log::String("HistoryEntry", task->LocalPath)});
        final = entry.error();
      }
    }
  };
  return std::make_shared<Worker>(ctx, std::move(zel), std::move(taskChan), std::move(process),
                                  std::move(eventBus), "downloadFileTask");
}

}  // namespace datatransfer::taskmanager::worker
