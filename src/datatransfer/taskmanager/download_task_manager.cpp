/*
 * Runs the download half of a user's transfers: it plans and stores tasks, hands them to two
 * schedulers, and reacts to what the download engine reports. A folder task goes to the scan
 * scheduler, which is built on top of the file scheduler; a file task goes straight to the file
 * scheduler. The engine's callbacks keep three things in step: the task rows, the map of running
 * records, and the published progress. Pause, resume and cancel work on the same map and rows, so
 * the order in which they touch memory, store and workers matters. A failed transfer comes back
 * through the cancel callback, which either schedules a retry or fails it for good.
 */
#include "datatransfer/taskmanager/download_task_manager.h"

#include <unistd.h>

#include <filesystem>

#include "base/log/log.h"
#include "datatransfer/dao/history_dao.h"
#include "datatransfer/metrics/metrics.h"
#include "datatransfer/model/log_value.h"
#include "datatransfer/singlefiletransfer/zel/parttransfer/errors.h"
#include "datatransfer/taskmanager/side_util.h"
#include "datatransfer/taskmanager/taskscheduler/schedulers.h"
#include "platform/eventbus/eventbus.h"

namespace datatransfer::taskmanager {
namespace {

namespace download = singlefiletransfer::zel::download;
namespace parttransfer = singlefiletransfer::zel::parttransfer;

void removeTempFile(const std::string& localPath, const std::string& taskID) {
  // A file that is not there is fine.
  (void)::unlink(model::DownloadTempPath(localPath, taskID).c_str());
}

}  // namespace

// Builds the manager in dependency order and starts it last. An error on the way drops the
// half-built object, whose destructor still runs StopProcessTask; that is why the stop checks its
// pointers for null.
base::Result<std::shared_ptr<downloadTaskManager>> newDownloadTaskManager(
    const base::Context& ctx, const std::string& dbDir, std::shared_ptr<TaskManagerOption> option,
    std::shared_ptr<dao::HistoryDao> historyDao, std::shared_ptr<policy::FileDownloadPolicy> policy,
    int64_t downloadRoutineCount) {
  const base::Context sideCtx = base::Context::WithValue(ctx, "Action", model::ActionDownload);
  const std::string dir = (std::filesystem::path(dbDir) / "download").string();
  std::shared_ptr<downloadTaskManager> m(new downloadTaskManager());
  if (base::Error err = m->initBase(sideCtx, dir, option)) return base::Fail(err);
  auto scanDao = dao::NewDownloadScanTaskDao(dir, option->logger);
  if (!scanDao) return base::Fail(scanDao.error());
  m->downloadScanTaskDao_ = std::move(*scanDao);
  m->policy_ = std::move(policy);
  // The callbacks capture the raw manager pointer. That works here because the object is already
  // at its final heap address, although its schedulers do not exist yet; no callback is due before
  // they are started.
  auto factory =
      download::NewDownloaderFactory(m->memPool_, option->conn, option->zel, m->GetCallback());
  // Made before the scan scheduler, which takes this one as an argument.
  m->downloadFileScheduler_ = taskscheduler::NewFileDownloadTaskScheduler(
      sideCtx, m->taskDao_, historyDao, option->zel, m->policy_, factory, downloadRoutineCount,
      m->eventBus_, option->schedulerHooks, m->live_);
  m->downloadScanScheduler_ = taskscheduler::NewDownloadScanTaskScheduler(
      sideCtx, m->downloadFileScheduler_, m->taskDao_, m->downloadScanTaskDao_, m->policy_,
      option->zel, 5, m->eventBus_, option->schedulerHooks);
  m->StartProcessTask();
  return m;
}

downloadTaskManager::~downloadTaskManager() { StopProcessTask(); }

// Needs both schedulers to exist: unlike the stop, it does not check for null.
void downloadTaskManager::StartProcessTask() {
  downloadScanScheduler_->Start();
  downloadFileScheduler_->Start();
}

void downloadTaskManager::StopProcessTask() {
  // A progress subscriber that no longer reads must not hold up the workers being stopped.
  if (eventBus_) eventBus_->CloseAsync();
  // Scans stop before files, the reverse of the data flow, so the file scheduler is not stopped
  // while scans are still running on top of it.
  if (downloadScanScheduler_) downloadScanScheduler_->Stop();
  if (downloadFileScheduler_) downloadFileScheduler_->Stop();
  (void)processTaskMap_.TakeAll();
}

// Plans, stores, then queues a file task; a folder task is stored and queued without planning
// here. A null pointer in the task matches neither branch, so nothing is stored and the result is
// an empty error.
base::Error downloadTaskManager::CreateDownloadTransferTask(const base::Context& ctx,
                                                            const worker::Task& task) {
  utils::SpanScope span(ctx, "CreateDownloadTransferTask");
  if (!worker::GetTaskID(task).empty()) span->SetAttribute("TaskID", worker::GetTaskID(task));
  if (auto* t = std::get_if<worker::TransferTaskPtr>(&task); t && *t) {
    // A task that cannot be planned is refused before anything is stored.
    if (base::Error err = policy_->InitTransferTask(span.Context(), **t)) {
      return logFailure("CreatDownloadTransferTaskFailed", err, "Task", (*t)->LocalPath);
    }
    if (base::Error err = taskDao_->InsertTransferTask(span.Context(), **t)) {
      return logFailure("CreatDownloadTransferTaskFailed", err, "Task", (*t)->LocalPath);
    }
    // Queued only once the row exists, because the callbacks and the retry logic update that row
    // by task ID. A failed insert therefore leaves nothing running.
    downloadFileScheduler_->PushTask(task);
  } else if (auto* s = std::get_if<worker::DownloadScanTaskPtr>(&task); s && *s) {
    if (base::Error err = downloadScanTaskDao_->InsertScanTask(span.Context(), **s)) {
      return logFailure("CreateDownloadTransferTaskFailed", err, "Task", (*s)->LocalPath);
    }
    downloadScanScheduler_->PushTask(task);
  }
  return {};
}

base::Error downloadTaskManager::PauseTransferTask(const base::Context& ctx,
                                                   const std::string& taskID) {
  return pauseTask(ctx, "PauseDownloadTransferTask", taskID, *downloadFileScheduler_);
}

// Resumes one task in three places: its record in the map, if it has one, then its row, then the
// file scheduler. An ID without a row fails at the row lookup.
base::Error downloadTaskManager::ResumeTransferTask(const base::Context& ctx,
                                                    const std::string& taskID) {
  utils::SpanScope span(ctx, "ResumeDownloadTask");
  if (!taskID.empty()) span->SetAttribute("TaskID", taskID);
  if (auto t = processTaskMap_.Load(taskID); t && t->GetPaused() > 0) {
    t->SetPaused(0);
    t->SetState(model::TaskStateNew);
  }
  auto row = taskDao_->GetTransferTask(span.Context(), taskID);
  if (!row) return logFailure("PauseTransferTaskTaskFailed", row.error(), "TaskID", taskID);
  if (base::Error err = taskDao_->ResumeTask(span.Context(), *row)) {
    return logFailure("CreateUploadTransferTaskFailed", err, "TaskID", taskID);
  }
  // After a pause-all the scheduler as a whole is held, so resuming one task has to lift that hold
  // first. Only this task's row is resumed here. The flag is cleared after ResumeAll succeeds, so
  // a failure leaves the manager marked as paused.
  if (IsAllPaused()) {
    if (base::Error err = downloadFileScheduler_->ResumeAll(span.Context())) return err;
    isAllPaused_.store(false);
  }
  if (base::Error err = downloadFileScheduler_->ResumeTask(span.Context(), taskID)) {
    return logFailure("CreateUploadTransferTaskFailed", err, "TaskID", taskID);
  }
  return {};
}

// Marks the running records paused before anything else, so that a transfer which unwinds during
// the later steps is read by processFailedTask as stopped and costs no retry.
base::Error downloadTaskManager::PauseAllTransferTask(const base::Context& ctx) {
  for (const auto& t : processTaskMap_.Records()) t->SetPaused(1);
  utils::SpanScope span(ctx, "PauseAllDownloadTask");
  isAllPaused_.store(true);
  if (base::Error err = downloadScanScheduler_->PauseAll(span.Context())) return err;
  // Folder scans go on while the files are paused; the rows they add are stored paused.
  ResumeOnExit resumeScans{*downloadScanScheduler_, span.Context()};
  // The rows are paused before the workers stop: a row the pull thread hands over meanwhile
  // is refused by its worker's Processing mark instead of running through the pause.
  if (base::Error err = taskDao_->PauseAll(span.Context(), model::ActionDownload)) {
    return logFailure("PauseAllTransferTaskFailed", err);
  }
  // The call is evaluated before resumeScans is destroyed, so the scans go on only after the file
  // scheduler has been told to pause.
  return downloadFileScheduler_->PauseAll(span.Context());
}

// Touches no scan scheduler, since pause-all holds the scans only for its own duration. Rows are
// resumed before the file scheduler, so that what it pulls next is no longer paused.
base::Error downloadTaskManager::ResumeAllTransferTask(const base::Context& ctx) {
  utils::SpanScope span(ctx, "ResumeAllDownloadTask");
  isAllPaused_.store(false);
  if (base::Error err = taskDao_->ResumeAll(span.Context(), model::ActionDownload)) {
    return logFailure("ResumeAllTransferTaskFailed", err);
  }
  // Only paused records go back to New; a record that is not paused keeps its state.
  for (const auto& t : processTaskMap_.Records()) {
    if (t->GetPaused() > 0) {
      t->SetPaused(0);
      t->SetState(model::TaskStateNew);
    }
  }
  if (base::Error err = downloadFileScheduler_->ResumeAll(span.Context())) {
    return logFailure("ResumeAllTransferTaskFailed", err);
  }
  return {};
}

// The row lookup decides what the ID means: a row makes it a file task, ErrorTaskNotFound makes it
// a folder task, and another error is returned as it is.
base::Error downloadTaskManager::CancelTransferTask(const base::Context& ctx,
                                                    const std::string& taskID) {
  auto live = processTaskMap_.Load(taskID);
  // The downloader removes the temporary file of a task it finds cancelled.
  if (live) live->SetState(model::TaskStateCanceled);
  auto row = taskDao_->GetTransferTask(ctx, taskID);
  if (!row) {
    if (!base::Is(row.error(), dao::ErrorTaskNotFound)) return row.error();
    // Not a file task: a folder task ends with its scan and the file tasks it made.
    auto removed =
        cancelTree(ctx, taskID, *downloadScanTaskDao_, *taskDao_, *downloadScanScheduler_,
                   *downloadFileScheduler_, model::ActionDownload);
    if (!removed) return removed.error();
    // Marking a record Canceled before it leaves the map matters: its worker may still hold it,
    // and processFailedTask reads that state as a stop instead of scheduling a retry.
    for (auto& t : *removed) {
      if (auto l = processTaskMap_.Load(t.TaskID)) l->SetState(model::TaskStateCanceled);
      processTaskMap_.Delete(t.TaskID);
      removeTempFile(t.LocalPath, t.TaskID);
    }
    return {};
  }
  // The row goes before the worker stops, so that no pull between the two can start it again.
  base::Error err = taskDao_->DeleteTransferTask(ctx, *row);
  // A failed row deletion is kept in err and returned at the end, so the worker is still stopped
  // and the temporary file still removed. A failed stop is returned in its place.
  if (base::Error stop = downloadFileScheduler_->StopTask(ctx, taskID)) {
    return logFailure("CreateUploadTransferTaskFailed", stop, "TaskID", taskID);
  }
  processTaskMap_.Delete(taskID);
  removeTempFile(row->LocalPath, row->TaskID);
  return err;
}

// Holds both schedulers while scan rows and task rows are deleted. The guards are destroyed in
// reverse order of their declaration: files first, then scans, and the paused flag last.
base::Error downloadTaskManager::CancelAllTransferTask(const base::Context& ctx) {
  isAllPaused_.store(true);
  ClearOnExit clearFlag{isAllPaused_};
  // Taken up front because the rows are deleted below: these records are what still supplies the
  // local path and task ID for removing the temporary files.
  std::vector<TransferTaskPtr> taken = processTaskMap_.TakeAll();
  if (base::Error err = downloadScanScheduler_->PauseAll(ctx)) {
    return logFailure("ResumeAllTransferTaskFailed", err);
  }
  ResumeOnExit resumeScans{*downloadScanScheduler_, ctx};
  if (base::Error err = downloadScanTaskDao_->DeleteAll(ctx)) {
    return logFailure("ResumeAllTransferTaskFailed", err);
  }
  // The rows go before the workers stop, so that no row handed over meanwhile runs.
  if (base::Error err = taskDao_->DeleteAll(ctx)) {
    return logFailure("ResumeAllTransferTaskFailed", err);
  }
  if (base::Error err = downloadFileScheduler_->PauseAll(ctx)) {
    return logFailure("ResumeAllTransferTaskFailed", err);
  }
  ResumeOnExit resumeFiles{*downloadFileScheduler_, ctx};
  // Comes after the file scheduler's pause, so the files are removed once the workers have been
  // told to stop.
  for (auto& t : taken) {
    const model::TaskSnapshot s = t->Snapshot();
    removeTempFile(s.LocalPath, s.TaskID);
  }
  return {};
}

base::Error downloadTaskManager::ResolveFailedTask(const base::Context& ctx,
                                                   const std::string& taskID) {
  return resolveFailedTask(ctx, taskID, *downloadFileScheduler_);
}

base::Error downloadTaskManager::ResolveAllFailedTask(const base::Context& ctx) {
  return resolveAllFailedTask(ctx, *downloadFileScheduler_);
}

void downloadTaskManager::SetTransferRoutineCount(int64_t routineCount) {
  downloadFileScheduler_->SetRoutineCount(routineCount);
}

// Each hook captures this without owning it, so the manager must outlive the running engine; the
// destructor stops the schedulers for that reason.
download::DownloadCallback downloadTaskManager::GetCallback() {
  download::DownloadCallback cb;
  cb.OnDownloadBegin = [this](model::TransferTask& t) { onDownloadBegin(t); };
  cb.OnFileCreated = [this](model::TransferTask& t) { onFileCreated(t); };
  cb.OnPartCompleted = [this](model::TransferTask& t, const model::PartPtr& p) {
    onPartCompleted(t, p);
  };
  cb.OnFileComplete = [this](model::TransferTask& t) { onFileComplete(t); };
  cb.OnTaskCanceled = [this](model::TransferTask& t) { onTaskCanceled(t); };
  return cb;
}

void downloadTaskManager::onDownloadBegin(model::TransferTask& task) {
  task.SetState(model::TaskStateProcessing);
  task.SetStartTime(now());
  // From here until completion or cancellation, pause, resume and cancel can find the running task
  // by its ID.
  processTaskMap_.Store(shared(task));
  publish(task);
}

// Stores the action ID that the part rows are listed by; without it in the row, a later run could
// not look up its finished parts from there. A failed update is logged and the transfer goes on.
void downloadTaskManager::onFileCreated(model::TransferTask& task) {
  dao::UpdateTaskOption update;
  update.SetActionID(task.ActionID);
  update.SetFileID(task.CloudFileID);
  if (base::Error err = taskDao_->UpdateTask(ctx_, task.TaskID, update)) {
    option_->logger->Warnf("DownloadOnFileCreated",
                           {base::log::Error(err), base::log::Any("Task", task)});
  }
}

// Fills in a missing action ID and direction before storing, as dropStoredParts later finds parts
// by action ID. A store failure is only logged. Without a part, progress is still published but
// nothing is stored or measured.
void downloadTaskManager::onPartCompleted(model::TransferTask& task, const model::PartPtr& part) {
  if (part) {
    if (part->ActionID.empty()) part->ActionID = task.ActionID;
    if (part->Action == model::TransferAction{0}) part->Action = model::ActionDownload;
    auto stored = partDao_->InsertPart(ctx_, part);
    if (!stored) {
      // A part thread: the other parts still change the record, so it is named by its ID.
      option_->logger->Warnf("DownloadOnPartCompleted", {base::log::Error(stored.error()),
                                                         base::log::String("Task", task.TaskID)});
    }
  }
  publish(task);
  if (part) {
    metrics::RecordSpeed(ctx_, option_->domainID, option_->userID, model::ActionDownload,
                         task.TaskID, task.ActionID, part->PartNumber, part->Speed);
  }
}

void downloadTaskManager::onFileComplete(model::TransferTask& task) {
  // State and end time are set before the publish at the end, so subscribers see the finished
  // record.
  task.SetState(model::TaskStaCompleted);
  task.SetEndTime(now());
  processTaskMap_.Delete(task.TaskID);
  completedFileSize_.fetch_add(task.Size);
  publish(task);
}

// Handles failures as well as cancellations. A paused task stays in the map so that resume can
// find its record. Publishing comes last, so subscribers see the outcome processFailedTask chose:
// Retry, Fail or a plain stop.
void downloadTaskManager::onTaskCanceled(model::TransferTask& task) {
  if (!task.IsPaused()) processTaskMap_.Delete(task.TaskID);
  processFailedTask(task);
  publish(task);
}

// Forgets finished parts in memory first, then in the store. With no action ID there is nothing to
// list. A part that cannot be deleted is logged and the loop moves on to the next.
void downloadTaskManager::dropStoredParts(model::TransferTask& task) {
  task.CompletedPartList.clear();
  if (task.ActionID.empty()) return;
  auto parts = partDao_->ListPart(ctx_, task.ActionID);
  if (!parts) {
    option_->logger->Warnf("DownloadDropPartsFailed", {base::log::String("TaskID", task.TaskID),
                                                       base::log::Error(parts.error())});
    return;
  }
  for (const auto& part : *parts) {
    if (auto gone = partDao_->DeletePart(ctx_, part); !gone) {
      option_->logger->Warnf("DownloadDropPartsFailed", {base::log::String("TaskID", task.TaskID),
                                                         base::log::Error(gone.error())});
    }
  }
}

// Sorts a finished run into no error, stop, retry or final failure, and changes the record and its
// row to match.
void downloadTaskManager::processFailedTask(model::TransferTask& task) {
  const base::Error err = task.GetError();
  if (!err) return;
  // A task paused or cancelled while it ran stopped, whatever its unwinding met on the way
  // (a request cut short, a URL call refused): no attempt is counted or shown.
  if (base::Is(err, download::ErrDownloadStop) || base::Is(err, parttransfer::ErrTransferStopped) ||
      task.IsPaused() || task.GetState() == model::TaskStateCanceled) {
    task.SetError(download::ErrDownloadStop);
    return;
  }
  // Parts whose combined CRC-64 did not match the file's are not to be trusted by the next run:
  // it fetches every part again.
  if (base::Is(err, download::ErrCRCNotMatch)) dropStoredParts(task);
  dao::UpdateTaskOption update;
  // RetriedCount is read before it is incremented. With MaxRetryCount 3, the failures at counts 0,
  // 1 and 2 wait 5, 10 and 20 s, and the one at count 3 is final; with 0 the first failure is
  // final. From count 20 on, the wait stays at 5 * 2^20 = 5242880 s.
  if (task.RetriedCount < task.MaxRetryCount) {
    // 5 s, 10 s, 20 s...; the shift is bounded so that a huge retry budget cannot overflow.
    const auto delay =
        kDownloadRetryDelay * (int64_t{1} << std::min<int64_t>(task.RetriedCount, 20));
    task.SetState(model::TaskStateRetry);
    task.NextRetryTime = model::Time::Local(base::FromSysTime(option_->clock->Now() + delay));
    task.RetriedCount += 1;
    update.SetState(model::TaskStateRetry);
    update.SetRetriedCount(task.RetriedCount);
    update.SetNextRetryTime(task.NextRetryTime);
    (void)taskDao_->UpdateTask(ctx_, task.TaskID, update);  // a lost update is retried later
    // Signalled after the row update, so that the pull can read the new state and retry time. The
    // task itself is not passed along.
    downloadFileScheduler_->PushTask(worker::Task{});       // a pull signal
    return;
  }
  // A download refused for its target keeps nothing behind once it has failed for good.
  if (download::CannotGoOn(err)) {
    // Reached only when the retries are used up, since the branch above returns; until then the
    // temporary file stays for the next attempt.
    removeTempFile(task.LocalPath, task.GetTaskID());
    dropStoredParts(task);
  }
  task.SetState(model::TaskStateFail);
  // Kept on the record as well as in the row, because onTaskCanceled publishes the record right
  // after this.
  task.FailReason = err.Text();
  update.SetState(model::TaskStateFail);
  update.SetFailReason(task.FailReason);
  (void)taskDao_->UpdateTask(ctx_, task.TaskID, update);  // the row keeps its last state
}

}  // namespace datatransfer::taskmanager
