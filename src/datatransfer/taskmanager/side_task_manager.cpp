#include "datatransfer/taskmanager/side_task_manager.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/log/log.h"
#include "datatransfer/dao/history_dao.h"
#include "datatransfer/metrics/metrics.h"
#include "datatransfer/model/log_value.h"
#include "datatransfer/singlefiletransfer/zel/download/local_file.h"
#include "datatransfer/taskmanager/download_task_manager.h"
#include "datatransfer/taskmanager/side_util.h"
#include "datatransfer/taskmanager/upload_task_manager.h"
#include "platform/eventbus/eventbus.h"

namespace datatransfer::taskmanager {
namespace {

bool isAnyOf(const base::Error& err, ErrorList named) {
  return std::any_of(named.begin(), named.end(),
                     [&](const base::Error* e) { return base::Is(err, *e); });
}

// The download's temporary file goes as the downloader removes it: relative to its folder,
// reached from `root` (the row's LocalRoot) without following a link, so that a folder on the
// way swapped for a link leads the removal nowhere else. A file that is not there is fine.
void removeTempFile(const std::string& root, const std::string& tempPath) {
  (void)singlefiletransfer::zel::download::removeTempFileBeneath(root, tempPath);
}
void removeTempFile(const std::string& root, const std::string& localPath,
                    const std::string& taskID) {
  removeTempFile(root, model::DownloadTempPath(localPath, taskID));
}
// The temporary file of a removed row that may have run: a child its folder scan refused has
// none, and what stands at the name its temporary file would have is another's.
void removeTempFileOfRow(const std::string& root, const std::string& localPath,
                         const std::string& taskID, const std::string& failReason) {
  if (worker::RowStates::RefusedFor(failReason)) return;
  removeTempFile(root, localPath, taskID);
}

// A cancel removes a download's row before the run it stops has ended, and a stopped run may
// still write its temporary file after the cancel removed it (a run the cancel did not find
// live, or one between its steps). The run's end is the last word: with its row gone, nothing
// will take the file up again.
void removeTempFileOfRemovedRow(dao::FileTransferTaskDao& taskDao, const base::Context& ctx,
                                model::TransferTask& task) {
  auto row = taskDao.GetTransferTask(ctx, task.TaskID);
  if (row || !base::Is(row.error(), dao::ErrorTaskNotFound)) return;
  removeTempFile(task.LocalRoot(), task.GetDownloadTempPath());
}

// Removes the scan rows and file tasks of the folder tree `topID` (its own scan row and every
// row whose ParentTaskID is `topID`), each row before its worker is stopped. Returns the file
// tasks removed.
template <class ScanDao>
base::Result<std::vector<model::TransferTask>> cancelTree(
    const base::Context& ctx, const std::string& topID, ScanDao& scanDao,
    dao::FileTransferTaskDao& taskDao, taskscheduler::TaskScheduler& scanScheduler,
    taskscheduler::TaskScheduler& fileScheduler, model::TransferAction action) {
  // The scan rows first, so that no scan of the tree adds children while they are removed.
  auto scans = scanDao.ListScanTask(ctx, dao::ListTaskOption{});
  if (!scans) return base::Fail(scans.error());
  // Each row goes before its worker stops, so that no pull between the two starts it again.
  for (auto& row : *scans) {
    if (row.TaskID != topID && row.ParentTaskID != topID) continue;
    if (base::Error err = scanDao.DeleteScanTask(ctx, row)) return base::Fail(err);
    (void)scanScheduler.StopTask(ctx, row.TaskID);  // reports nothing
  }
  std::vector<model::TransferTask> removed;
  // Twice: a scan worker that was stopped may store one more child before it sees the stop.
  for (int sweep = 0; sweep < 2; ++sweep) {
    dao::ListTaskOption option;
    option.SetAction(action);
    auto rows = taskDao.ListTransferTask(ctx, option);
    if (!rows) return base::Fail(rows.error());
    for (auto& t : *rows) {
      if (t.ParentTaskID != topID) continue;
      if (base::Error err = taskDao.DeleteTransferTask(ctx, t)) return base::Fail(err);
      (void)fileScheduler.StopTask(ctx, t.TaskID);  // reports nothing
      removed.push_back(std::move(t));
    }
  }
  return removed;
}

}  // namespace

template <class Side>
base::Error sideTaskManager<Side>::build(const base::Context& ctx, const std::string& dbDir,
                                         std::shared_ptr<TaskManagerOption> option,
                                         std::shared_ptr<dao::HistoryDao> historyDao,
                                         std::shared_ptr<Policy> policy, int64_t routineCount) {
  const base::Context sideCtx = base::Context::WithValue(ctx, "Action", direction.action);
  const std::string dir = (std::filesystem::path(dbDir) / direction.folder).string();
  if (base::Error err = initBase(sideCtx, dir, option)) return err;
  auto scanDao = Side::newScanDao(dir, option->logger);
  if (!scanDao) return scanDao.error();
  scanTaskDao_ = std::move(*scanDao);
  policy_ = std::move(policy);
  auto engine = Side::newEngine(memPool_, option->conn, option->zel, GetCallback(), *option->clock);
  // A finished row whose record could not be written waits for the next tick.
  rows_ = std::make_shared<worker::RowStates>(*option->clock, direction.retryDelay,
                                              option->schedulerHooks.pullPeriod);
  rows_->SetReopenFolder([this](const base::Context& c, const model::TransferTask& standIn) {
    return reopenFolder(c, standIn);
  });
  fileScheduler_ =
      Side::newFileScheduler(sideCtx, taskDao_, historyDao, option->zel, policy_, engine,
                             routineCount, eventBus_, option->schedulerHooks, live_, rows_);
  scanScheduler_ =
      Side::newScanScheduler(sideCtx, fileScheduler_, taskDao_, scanTaskDao_, option->zel, policy_,
                             direction.scanWorkers, eventBus_, option->schedulerHooks);
  StartProcessTask();
  return {};
}

template <class Manager>
base::Result<std::shared_ptr<Manager>> newSideTaskManager(
    const base::Context& ctx, const std::string& dbDir, std::shared_ptr<TaskManagerOption> option,
    std::shared_ptr<dao::HistoryDao> historyDao, std::shared_ptr<typename Manager::Policy> policy,
    int64_t routineCount) {
  std::shared_ptr<Manager> m(new Manager());
  if (base::Error err = m->build(ctx, dbDir, std::move(option), std::move(historyDao),
                                 std::move(policy), routineCount)) {
    return base::Fail(err);
  }
  return m;
}

template <class Side>
sideTaskManager<Side>::~sideTaskManager() {
  StopProcessTask();
}

template <class Side>
void sideTaskManager<Side>::StartProcessTask() {
  scanScheduler_->Start();
  fileScheduler_->Start();
}

template <class Side>
void sideTaskManager<Side>::StopProcessTask() {
  // A progress subscriber that no longer reads must not hold up the workers being stopped.
  if (eventBus_) eventBus_->CloseAsync();
  if (scanScheduler_) scanScheduler_->Stop();
  if (fileScheduler_) fileScheduler_->Stop();
  if (direction.stopEmptiesMap) (void)processTaskMap_.TakeAll();
}

template <class Side>
base::Error sideTaskManager<Side>::CreateTransferTask(const base::Context& ctx,
                                                      const worker::Task& task) {
  utils::SpanScope span(ctx, direction.createSpan);
  if (const std::string id = worker::GetTaskID(task); !id.empty()) span->SetAttribute("TaskID", id);
  using ScanTaskPtr = std::shared_ptr<typename Side::ScanRow>;
  if (auto* t = std::get_if<worker::TransferTaskPtr>(&task); t && *t) {
    // The file scheduler pulls the side's rows only: a row stored without its action would
    // never run.
    if (direction.createStampsAction) (*t)->Action = direction.action;
    // A task that cannot be planned is refused before anything is stored.
    if (base::Error err = policy_->InitTransferTask(span.Context(), **t)) {
      return logFailure(direction.createFileFailed, err, TaskField(**t));
    }
    if (base::Error err = taskDao_->InsertTransferTask(span.Context(), **t)) {
      return logFailure(direction.createFileFailed, err, TaskField(**t));
    }
    fileScheduler_->PushTask(task);
  } else if (auto* s = std::get_if<ScanTaskPtr>(&task); s && *s) {
    if (base::Error err = scanTaskDao_->InsertScanTask(span.Context(), **s)) {
      return logFailure(direction.createScanFailed, err, TaskField(**s));
    }
    scanScheduler_->PushTask(task);
  }
  return {};
}

// A pause is stored before the worker stops, so that no pull between the two can take the
// task up again.
template <class Side>
base::Error sideTaskManager<Side>::PauseTransferTask(const base::Context& ctx,
                                                     const std::string& taskID) {
  utils::SpanScope span(ctx, direction.pauseSpan);
  if (!taskID.empty()) span->SetAttribute("TaskID", taskID);
  if (auto t = processTaskMap_.Load(taskID)) t->SetPaused(1);
  auto row = taskDao_->GetTransferTask(span.Context(), taskID);
  if (!row) return logFailure("PauseTransferTaskTaskFailed", row.error(), "TaskID", taskID);
  // A pause the store refuses is told, not held: the worker is not stopped either.
  if (base::Error err = rows_->Pause(span.Context(), *taskDao_, *row)) {
    return logFailure("CreateUploadTransferTaskFailed", err, "TaskID", taskID);
  }
  if (base::Error err = fileScheduler_->StopTask(span.Context(), row->TaskID)) {
    return logFailure("CreateUploadTransferTaskFailed", err, "TaskID", taskID);
  }
  return {};
}

template <class Side>
base::Error sideTaskManager<Side>::ResumeTransferTask(const base::Context& ctx,
                                                      const std::string& taskID) {
  utils::SpanScope span(ctx, direction.resumeSpan);
  if (!taskID.empty()) span->SetAttribute("TaskID", taskID);
  if (auto t = processTaskMap_.Load(taskID)) resumeRecord(*t);
  auto row = taskDao_->GetTransferTask(span.Context(), taskID);
  if (!row) return logFailure("PauseTransferTaskTaskFailed", row.error(), "TaskID", taskID);
  // A side paused as a whole runs again; its other rows stay paused.
  auto resumeWhole = [&]() -> base::Error {
    if (!IsAllPaused()) return {};
    if (base::Error err = fileScheduler_->ResumeAll(span.Context())) return err;
    isAllPaused_.store(false);
    return {};
  };
  if (!direction.resumeRowFirst) {
    if (base::Error err = resumeWhole()) return err;
  }
  // The user's word: the row runs as the store now says.
  if (base::Error err = rows_->Resume(span.Context(), *taskDao_, *row)) {
    return logFailure("CreateUploadTransferTaskFailed", err, "TaskID", taskID);
  }
  if (direction.resumeRowFirst) {
    if (base::Error err = resumeWhole()) return err;
  }
  if (base::Error err = fileScheduler_->ResumeTask(span.Context(), taskID)) {
    return logFailure("CreateUploadTransferTaskFailed", err, "TaskID", taskID);
  }
  return {};
}

template <class Side>
void sideTaskManager<Side>::pauseRecords() {
  for (const auto& t : processTaskMap_.Records()) t->SetPaused(1);
}

// A paused live record runs again from the start of its states.
template <class Side>
void sideTaskManager<Side>::resumeRecord(model::TransferTask& t) {
  if (t.GetPaused() <= 0) return;
  t.SetPaused(0);
  t.SetState(model::TaskStateNew);
}

template <class Side>
void sideTaskManager<Side>::resumeRecords() {
  for (const auto& t : processTaskMap_.Records()) resumeRecord(*t);
}

// The store's write comes first: until it has taken the pause, nothing of the side changes
// (its flag, its live records, the mark that stores later rows paused), so a pause it refuses
// leaves the side as it was and is told to the app.
template <class Side>
base::Error sideTaskManager<Side>::PauseAllTransferTask(const base::Context& ctx) {
  utils::SpanScope span(ctx, direction.pauseAllSpan);
  if (direction.pauseAllOnce && IsAllPaused()) return {};
  if (base::Error err = scanScheduler_->PauseAll(span.Context())) return err;
  // Folder scans go on while the files are paused; the rows they add are stored paused.
  ResumeOnExit resumeScans{*scanScheduler_, span.Context()};
  // The rows are paused before the workers stop: a row the pull thread hands over meanwhile
  // is refused by its worker's Processing mark instead of running through the pause.
  if (base::Error err = rows_->PauseAll(span.Context(), *taskDao_, direction.allRowsAction)) {
    return logFailure(direction.pauseAllStoreFailed, err);
  }
  pauseRecords();
  isAllPaused_.store(true);
  return fileScheduler_->PauseAll(span.Context());
}

// As for a pause of every row, the store's write comes first, so that a resume it refuses
// leaves the side paused as a whole, and a later resume of one row resumes the side.
template <class Side>
base::Error sideTaskManager<Side>::ResumeAllTransferTask(const base::Context& ctx) {
  utils::SpanScope span(ctx, direction.resumeAllSpan);
  if (base::Error err = rows_->ResumeAll(span.Context(), *taskDao_, direction.allRowsAction)) {
    return logFailure("ResumeAllTransferTaskFailed", err);
  }
  isAllPaused_.store(false);
  resumeRecords();
  if (base::Error err = fileScheduler_->ResumeAll(span.Context())) {
    return logFailure("ResumeAllTransferTaskFailed", err);
  }
  if (direction.resumeAllResumesScans) {
    if (base::Error err = scanScheduler_->ResumeAll(span.Context())) {
      return logFailure("ResumeAllTransferTaskFailed", err);
    }
  }
  return {};
}

template <class Side>
base::Error sideTaskManager<Side>::CancelTransferTask(const base::Context& ctx,
                                                      const std::string& taskID) {
  // A downloader removes the temporary file of a task it finds cancelled.
  if (auto live = processTaskMap_.Load(taskID)) live->SetState(model::TaskStateCanceled);
  if (!direction.cancelInfo.empty()) {
    base::log::Infof(
        base::log::Msg(direction.cancelInfo),
        {base::log::String("DomainID", option_->domainID),
         base::log::String("UserID", option_->userID), base::log::String("TaskID", taskID)});
  }
  auto row = taskDao_->GetTransferTask(ctx, taskID);
  if (!row) {
    if (!base::Is(row.error(), dao::ErrorTaskNotFound)) return row.error();
    // Not a file task: a folder task ends with its scan and the file tasks it made.
    auto removed = cancelTree(ctx, taskID, *scanTaskDao_, *taskDao_, *scanScheduler_,
                              *fileScheduler_, direction.action);
    if (!removed) return removed.error();
    for (const auto& t : *removed) {
      rows_->Forget(t.TaskID);
      if (direction.cancelMarksTreeRecords) {
        if (auto l = processTaskMap_.Load(t.TaskID)) l->SetState(model::TaskStateCanceled);
      }
      processTaskMap_.Delete(t.TaskID);
      if (direction.removesTempFiles) {
        removeTempFileOfRow(t.LocalRoot(), t.LocalPath, t.TaskID, t.FailReason);
      }
    }
    return {};
  }
  // The row goes before the worker stops, so that no pull between the two can start it again.
  base::Error err = taskDao_->DeleteTransferTask(ctx, *row);
  if (base::Error stop = fileScheduler_->StopTask(ctx, taskID)) {
    return logFailure("CreateUploadTransferTaskFailed", stop, "TaskID", taskID);
  }
  processTaskMap_.Delete(taskID);
  if (!err) rows_->Forget(taskID);
  if (direction.removesTempFiles) {
    removeTempFileOfRow(row->LocalRoot(), row->LocalPath, row->TaskID, row->FailReason);
  }
  return err;
}

template <class Side>
base::Error sideTaskManager<Side>::CancelAllTransferTask(const base::Context& ctx) {
  isAllPaused_.store(true);
  ClearOnExit clearFlag{isAllPaused_};
  std::vector<TransferTaskPtr> taken;
  if (direction.cancelAllTakesFirst) taken = processTaskMap_.TakeAll();
  if (base::Error err = scanScheduler_->PauseAll(ctx)) {
    return logFailure("ResumeAllTransferTaskFailed", err);
  }
  ResumeOnExit resumeScans{*scanScheduler_, ctx};
  if (base::Error err = scanTaskDao_->DeleteAll(ctx)) {
    return logFailure("ResumeAllTransferTaskFailed", err);
  }
  // The rows go before the workers stop, so that no row handed over meanwhile runs.
  std::vector<dao::DeletedTask> removed;
  if (base::Error err =
          rows_->DeleteAll(ctx, *taskDao_, direction.removesTempFiles ? &removed : nullptr)) {
    return logFailure("ResumeAllTransferTaskFailed", err);
  }
  if (base::Error err = fileScheduler_->PauseAll(ctx)) {
    return logFailure("ResumeAllTransferTaskFailed", err);
  }
  ResumeOnExit resumeFiles{*fileScheduler_, ctx};
  if (!direction.cancelAllTakesFirst) taken = processTaskMap_.TakeAll();
  if (direction.removesTempFiles) {
    for (auto& t : taken) {
      const model::TaskSnapshot s = t->Snapshot();
      removeTempFile(t->LocalRoot(), s.LocalPath, s.TaskID);
    }
    // Every removed row's, live or not: a download waiting for its retry, or paused since an
    // earlier run of the engine, has a temporary file too.
    for (const dao::DeletedTask& row : removed) {
      removeTempFileOfRow(row.LocalRoot, row.LocalPath, row.TaskID, row.FailReason);
    }
  }
  return {};
}

template <class Side>
base::Error sideTaskManager<Side>::ResolveFailedTask(const base::Context& ctx,
                                                     const std::string& taskID) {
  utils::SpanScope span(ctx, "ResumeDownloadTask");
  if (!taskID.empty()) span->SetAttribute("TaskID", taskID);
  auto row = taskDao_->GetTransferTask(span.Context(), taskID);
  if (!row) return logFailure("PauseTransferTaskTaskFailed", row.error(), "TaskID", taskID);
  if (base::Error err = rows_->Resolve(span.Context(), *taskDao_, *row)) {
    return logFailure("CreateUploadTransferTaskFailed", err, "TaskID", taskID);
  }
  (void)fileScheduler_->ResumeTask(span.Context(), taskID);  // a signal; reports nothing
  return {};
}

template <class Side>
base::Error sideTaskManager<Side>::ResolveAllFailedTask(const base::Context& ctx) {
  utils::SpanScope span(ctx, "ResumeAllDownloadTask");
  if (base::Error err = rows_->ResolveAll(span.Context(), *taskDao_)) {
    return logFailure("ResolveAllTransferTaskFailed", err);
  }
  if (base::Error err = fileScheduler_->ResumeTask(span.Context(), "")) {
    return logFailure("ResolveAllTransferTaskFailed", err);
  }
  return {};
}

template <class Side>
void sideTaskManager<Side>::SetTransferRoutineCount(int64_t routineCount) {
  fileScheduler_->SetRoutineCount(routineCount);
}

template <class Side>
typename Side::Callback sideTaskManager<Side>::GetCallback() {
  Callback cb;
  cb.*Side::beginHook = [this](model::TransferTask& t) { onBegin(t); };
  cb.OnFileCreated = [this](model::TransferTask& t) { return onFileCreated(t); };
  cb.OnPartCompleted = [this](model::TransferTask& t, const model::PartPtr& p) {
    onPartCompleted(t, p);
  };
  cb.OnFileComplete = [this](model::TransferTask& t) { onFileComplete(t); };
  cb.OnTaskCanceled = [this](model::TransferTask& t) { onTaskCanceled(t); };
  if constexpr (std::is_same_v<Callback, singlefiletransfer::zel::download::DownloadCallback>) {
    cb.OnRenaming = [this](model::TransferTask& t, const std::string& localPath) {
      return onRenaming(t, localPath);
    };
  } else {
    cb.OnCreating = [this](model::TransferTask& t) { return onCreating(t); };
  }
  return cb;
}

template <class Side>
void sideTaskManager<Side>::onBegin(model::TransferTask& task) {
  if (!direction.beginLog.empty()) {
    option_->logger->Infof(base::log::Msg(direction.beginLog), {base::log::Any("Task", task)});
  }
  if (direction.beginSetsProcessing) task.SetState(model::TaskStateProcessing);
  task.SetStartTime(now());
  processTaskMap_.Store(shared(task));
  if (direction.beginPublishes) publish(task);
}

template <class Side>
base::Error sideTaskManager<Side>::onFileCreated(model::TransferTask& task) {
  if (!direction.createdLog.empty()) {
    option_->logger->Infof(base::log::Msg(direction.createdLog), {base::log::Any("Task", task)});
  }
  dao::UpdateTaskOption update;
  update.SetFileID(task.CloudFileID);
  update.SetActionID(task.ActionID);
  if (direction.createdStoresCreate) {
    // What a later attempt holds the upload to: the file it made or took, the version of the
    // local file it is made of; and with the file's ID stored, no create is unrecorded. The name
    // the service gave the file and whether it was a rapid upload go with it, so that the entry
    // of an upload recorded after a restart says what happened.
    update.SetCloudFileCreated(task.CloudFileCreated);
    update.SetLocalVersion(task);
    update.SetUnrecordedCreate(false);
    update.SetCloudFileName(task.CloudFileName);
    update.SetRapidUpload(task.RapidUpload);
  }
  // With what is held of the row, so that nothing held is written over the new IDs later. A
  // refusal is not held: the uploader drops the upload whose IDs could not be stored.
  if (base::Error err = rows_->TryWrite(ctx_, *taskDao_, task.TaskID, update)) {
    std::vector<base::log::Field> fields;
    if (direction.createdFailedHasError) fields.push_back(base::log::Error(err));
    fields.push_back(base::log::Any("Task", task));
    option_->logger->Warnf(base::log::Msg(direction.createdFailed), fields);
    return err;
  }
  return {};
}

template <class Side>
base::Error sideTaskManager<Side>::onRenaming(model::TransferTask& task,
                                              const std::string& localPath) {
  dao::UpdateTaskOption update;
  update.SetRenamedPath(localPath);
  // Written, not held: a name the store does not know of is not taken.
  if (base::Error err = rows_->TryWrite(ctx_, *taskDao_, task.TaskID, update)) {
    option_->logger->Warnf("DownloadRenameNotStored",
                           {base::log::Error(err), base::log::String("TaskID", task.TaskID),
                            base::log::String("LocalPath", localPath)});
    rows_->HoldOff(task.TaskID);
    return err;
  }
  return {};
}

template <class Side>
base::Error sideTaskManager<Side>::onCreating(model::TransferTask& task) {
  // The mark, with what the create is made of (and the file it names, where it names one), in
  // one write: a later attempt that finds the mark looks for that create's file by that version.
  dao::UpdateTaskOption update;
  update.SetUnrecordedCreate(task.UnrecordedCreate);
  update.SetLocalVersion(task);
  if (!task.CloudFileID.empty()) {
    update.SetFileID(task.CloudFileID);
    update.SetCloudFileCreated(task.CloudFileCreated);
  }
  // Written, not held: a create the store does not know of is not sent.
  if (base::Error err = rows_->TryWrite(ctx_, *taskDao_, task.TaskID, update)) {
    option_->logger->Warnf("UploadCreateNotStored",
                           {base::log::Error(err), base::log::String("TaskID", task.TaskID)});
    rows_->HoldOff(task.TaskID);
    return err;
  }
  return {};
}

template <class Side>
void sideTaskManager<Side>::onPartCompleted(model::TransferTask& task, const model::PartPtr& part) {
  if (direction.partStoresRecord) processTaskMap_.Store(shared(task));
  if (part) {
    if (part->ActionID.empty()) part->ActionID = task.ActionID;
    if (part->Action == model::TransferAction{0}) part->Action = direction.action;
    auto stored = partDao_->InsertPart(ctx_, part);
    if (!stored) {
      // A part thread: the other parts still change the record, so it is named by its ID.
      option_->logger->Warnf(
          base::log::Msg(direction.partFailed),
          {base::log::Error(stored.error()), direction.partFailedNamesTask
                                                 ? base::log::String("Task", task.TaskID)
                                                 : base::log::Int64("Part", part->PartNumber)});
    }
  }
  if (direction.partPublishes) publish(task);
  if (part) {
    metrics::RecordSpeed(ctx_, option_->domainID, option_->userID, direction.action, task.TaskID,
                         task.ActionID, part->PartNumber, (*part).*direction.speedSample);
  }
}

template <class Side>
void sideTaskManager<Side>::onFileComplete(model::TransferTask& task) {
  if (!direction.completeLog.empty()) {
    option_->logger->Infof(base::log::Msg(direction.completeLog), {base::log::Any("Task", task)});
  }
  if (direction.completeStateFirst) {
    task.SetState(model::TaskStaCompleted);
    task.SetEndTime(now());
  } else {
    task.SetEndTime(now());
    task.SetState(model::TaskStaCompleted);
  }
  processTaskMap_.Delete(task.TaskID);
  completedFileSize_.fetch_add(task.Size);
  // A pause or resume that reached the record too late to stop the transfer changes nothing
  // of what happened: the file is finished, and that is what is published.
  model::TaskSnapshot completed = task.Snapshot();
  completed.State = model::TaskStaCompleted;
  completed.Paused = 0;
  publish(std::move(completed));
}

template <class Side>
void sideTaskManager<Side>::onTaskCanceled(model::TransferTask& task) {
  if (!direction.canceledLog.empty()) {
    option_->logger->Warnf(
        base::log::Msg(direction.canceledLog),
        {base::log::Error(task.GetError()), base::log::String("TaskID", task.TaskID)});
  }
  if (!task.IsPaused()) processTaskMap_.Delete(task.TaskID);
  // The event is a snapshot: taken after the decision, it shows the task as retried or
  // failed, as the record itself later would.
  processFailedTask(task);
  publish(task);
  if (direction.removesTempFiles) removeTempFileOfRemovedRow(*taskDao_, ctx_, task);
}

template <class Side>
void sideTaskManager<Side>::deleteStoredParts(const model::TransferTask& task) {
  if (task.ActionID.empty()) return;
  auto parts = partDao_->ListPart(ctx_, task.ActionID);
  auto warn = [&](const base::Error& err) {
    // Without a record of its own, the store's serves; a row left behind belongs to no
    // task's transfer.
    if (direction.dropPartsFailed.empty()) return;
    option_->logger->Warnf(base::log::Msg(direction.dropPartsFailed),
                           {base::log::String("TaskID", task.TaskID), base::log::Error(err)});
  };
  if (!parts) return warn(parts.error());
  for (const model::PartPtr& p : *parts) {
    if (auto gone = partDao_->DeletePart(ctx_, p); !gone) warn(gone.error());
  }
}

template <class Side>
void sideTaskManager<Side>::forgetTransfer(const model::TransferTask& task,
                                           dao::UpdateTaskOption& update) {
  deleteStoredParts(task);
  update.SetActionID("");
  update.SetFileID(task.CloudFileID);
  update.SetCloudFileCreated(task.CloudFileCreated);
}

template <class Side>
base::Error sideTaskManager<Side>::reopenFolder(const base::Context& ctx,
                                                const model::TransferTask& standIn) {
  dao::ListTaskOption failed;
  failed.SetState(model::TaskStateFail);
  auto scans = scanTaskDao_->ListScanTask(ctx, failed);
  if (!scans) return scans.error();
  const auto failedScan = std::find_if(scans->begin(), scans->end(), [&](const auto& r) {
    return r.CloudFileID == standIn.CloudFileID && r.LocalPath == standIn.LocalPath;
  });
  // The stand-in goes first: a scan that refuses the folder again records its own.
  model::TransferTask gone = standIn;
  if (base::Error err = taskDao_->DeleteTransferTask(ctx, gone)) return err;
  rows_->Forget(standIn.TaskID);
  typename Side::ScanRow folder;
  base::Error err;
  if (failedScan != scans->end()) {
    folder = *failedScan;
    dao::UpdateTaskOption again;
    again.SetState(model::TaskStateNew);
    again.SetError("");
    err = scanTaskDao_->UpdateTask(ctx, folder.TaskID, again);
  } else {
    folder = Side::scanRowOf(standIn);
    err = scanTaskDao_->InsertScanTask(ctx, folder);
    // A scan row of the folder that the store holds already runs as it is.
    if (base::Is(err, dao::ErrorTaskAlreadyExisted)) err = {};
  }
  if (err) {
    // The folder stays refused, and so does the row that tells the app.
    gone.SetState(model::TaskStateFail);
    (void)taskDao_->InsertTransferTask(ctx, gone);
    return err;
  }
  scanScheduler_->PushTask(std::make_shared<typename Side::ScanRow>(folder));
  return {};
}

template <class Side>
void sideTaskManager<Side>::processFailedTask(model::TransferTask& task) {
  const base::Error err = task.GetError();
  // A task found paused before its transfer began carries no error: it stays paused, and no
  // attempt is counted.
  if (!err) return;
  const bool stopped = base::Is(err, *direction.stopError) ||
                       base::Is(err, singlefiletransfer::zel::parttransfer::ErrTransferStopped);
  if (stopped && !direction.rewritesStopErrors) return;
  // A task paused or cancelled while it ran stopped, whatever its unwinding met on the way
  // (a request cut short, a part that did not come back, a URL call refused): no attempt is
  // counted or shown.
  if (stopped || task.IsPaused() || task.GetState() == model::TaskStateCanceled) {
    task.SetError(*direction.stopError);
    return;
  }
  // The store refused the name a download's rename was to take: as with a refused Processing
  // mark, no attempt is counted, and the row runs again after its wait (onRenaming), its
  // temporary file whole.
  if (base::Is(err, singlefiletransfer::zel::download::ErrRenameNotRecorded)) return;
  // So with a create that was not sent because the store refused to record it (onCreating).
  if (base::Is(err, singlefiletransfer::zel::upload::ErrCreateNotRecorded)) return;
  dao::UpdateTaskOption update;
  if (isAnyOf(err, direction.replanAfter)) {
    task.SetState(model::TaskStateNew);
    update.SetState(model::TaskStateNew);
    update.SetRetryReason(err.Text());
    update.SetTaskType(model::TaskTypeMiddleFile);
    (void)rows_->Write(ctx_, *taskDao_, task.TaskID, update);  // the next pass plans it again
    fileScheduler_->PushTask(worker::Task{});                  // a pull signal
    return;
  }
  // A transfer the service or the storage no longer accepts, and an upload whose completed
  // file is not the local one, is not gone on with: the next attempt starts a new one. Its
  // parts are forgotten, and so is a cloud file the uploader removed.
  if (isAnyOf(err, direction.startAnewAfter)) forgetTransfer(task, update);
  // Parts whose combined CRC-64 did not match the file's are not to be trusted by the next
  // run: it fetches every part again.
  if (isAnyOf(err, direction.dropPartsAfter)) {
    task.CompletedPartList.clear();
    deleteStoredParts(task);
  }
  // What was fetched is not the file the task's record describes: the cloud file may have
  // changed since the record was read. The next attempt, also one after a resolve, reads it
  // again before it plans anything; the row says so.
  for (const base::Error* named : direction.refreshRecordAfter) {
    if (!base::Is(err, *named)) continue;
    task.RetryReason = named->Text();
    update.SetRetryReason(task.RetryReason);
  }
  if (task.RetriedCount < task.MaxRetryCount) {
    const auto delay = direction.retryDelay(task.RetriedCount);
    task.SetState(model::TaskStateRetry);
    task.NextRetryTime = model::Time::Local(base::FromSysTime(option_->clock->Now() + delay));
    task.RetriedCount += 1;
    update.SetState(model::TaskStateRetry);
    update.SetRetriedCount(task.RetriedCount);
    update.SetNextRetryTime(task.NextRetryTime);
    // Refused by the store, the retry still waits its delay: the row is held.
    (void)rows_->Write(ctx_, *taskDao_, task.TaskID, update,
                       std::chrono::duration_cast<std::chrono::milliseconds>(delay));
    fileScheduler_->PushTask(worker::Task{});  // a pull signal
    return;
  }
  // A download refused for its target keeps nothing behind once it has failed for good.
  if (direction.cleanUpAfter && direction.cleanUpAfter(err)) {
    removeTempFile(task.LocalRoot(), task.LocalPath, task.GetTaskID());
    task.CompletedPartList.clear();
    deleteStoredParts(task);
  }
  task.SetState(model::TaskStateFail);
  if (direction.failReasonInMemory) task.FailReason = err.Text();
  update.SetState(model::TaskStateFail);
  update.SetFailReason(err.Text());
  (void)rows_->Write(ctx_, *taskDao_, task.TaskID, update);  // held failed when refused
}

template class sideTaskManager<UploadSide>;
template class sideTaskManager<DownloadSide>;
template base::Result<std::shared_ptr<uploadTaskManager>> newSideTaskManager(
    const base::Context&, const std::string&, std::shared_ptr<TaskManagerOption>,
    std::shared_ptr<dao::HistoryDao>, std::shared_ptr<policy::FileUploadPolicy>, int64_t);
template base::Result<std::shared_ptr<downloadTaskManager>> newSideTaskManager(
    const base::Context&, const std::string&, std::shared_ptr<TaskManagerOption>,
    std::shared_ptr<dao::HistoryDao>, std::shared_ptr<policy::FileDownloadPolicy>, int64_t);

}  // namespace datatransfer::taskmanager
