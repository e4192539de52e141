#include "datatransfer/taskmanager/upload_task_manager.h"

#include <filesystem>

#include "base/log/log.h"
#include "datatransfer/dao/history_dao.h"
#include "datatransfer/metrics/metrics.h"
#include "datatransfer/model/log_value.h"
#include "datatransfer/singlefiletransfer/zel/parttransfer/errors.h"
#include "datatransfer/taskmanager/side_util.h"
#include "datatransfer/taskmanager/taskscheduler/schedulers.h"
#include "platform/eventbus/eventbus.h"
#include "zel/zel.h"

namespace datatransfer::taskmanager {
namespace {

namespace upload = singlefiletransfer::zel::upload;
namespace parttransfer = singlefiletransfer::zel::parttransfer;

}  // namespace

base::Result<std::shared_ptr<uploadTaskManager>> newUploadTaskManager(
    const base::Context& ctx, const std::string& dbDir, std::shared_ptr<TaskManagerOption> option,
    std::shared_ptr<dao::HistoryDao> historyDao, std::shared_ptr<policy::FileUploadPolicy> policy,
    int64_t uploadRoutineCount) {
  const base::Context sideCtx = base::Context::WithValue(ctx, "Action", model::ActionUpload);
  const std::string dir = (std::filesystem::path(dbDir) / "upload").string();
  std::shared_ptr<uploadTaskManager> m(new uploadTaskManager());
  if (base::Error err = m->initBase(sideCtx, dir, option)) return base::Fail(err);
  auto scanDao = dao::NewUploadScanTaskDao(dir, option->logger);
  if (!scanDao) return base::Fail(scanDao.error());
  m->uploadScanTaskDao_ = std::move(*scanDao);
  m->policy_ = std::move(policy);
  auto factory = upload::NewUploaderFactory(m->memPool_, option->conn, option->zel,
                                            m->GetCallback(), *option->clock);
  m->uploadFileScheduler_ = taskscheduler::NewFileUploadTaskScheduler(
      sideCtx, m->taskDao_, historyDao, option->zel, m->policy_, factory, uploadRoutineCount,
      m->eventBus_, option->schedulerHooks, m->live_);
  m->uploadScanScheduler_ = taskscheduler::NewUploadScanTaskScheduler(
      sideCtx, m->uploadFileScheduler_, m->taskDao_, m->uploadScanTaskDao_, option->zel, m->policy_,
      10, m->eventBus_, option->schedulerHooks);
  m->StartProcessTask();
  return m;
}

uploadTaskManager::~uploadTaskManager() { StopProcessTask(); }

void uploadTaskManager::StartProcessTask() {
  uploadScanScheduler_->Start();
  uploadFileScheduler_->Start();
}

void uploadTaskManager::StopProcessTask() {
  // A progress subscriber that no longer reads must not hold up the workers being stopped.
  if (eventBus_) eventBus_->CloseAsync();
  if (uploadScanScheduler_) uploadScanScheduler_->Stop();
  if (uploadFileScheduler_) uploadFileScheduler_->Stop();
}

base::Error uploadTaskManager::CreateTransferTask(const base::Context& ctx,
                                                  const worker::Task& task) {
  utils::SpanScope span(ctx, "CreateUploadTransferTask");
  if (!worker::GetTaskID(task).empty()) span->SetAttribute("TaskID", worker::GetTaskID(task));
  if (auto* t = std::get_if<worker::TransferTaskPtr>(&task); t && *t) {
    // The file scheduler pulls upload rows only: a row stored without its action would never
    // run.
    (*t)->Action = model::ActionUpload;
    // A task that cannot be planned is refused before anything is stored.
    if (base::Error err = policy_->InitTransferTask(span.Context(), **t)) {
      return logFailure("CreateUploadTransferTaskFailed", err, "Task", (*t)->LocalPath);
    }
    if (base::Error err = taskDao_->InsertTransferTask(span.Context(), **t)) {
      return logFailure("CreateUploadTransferTaskFailed", err, "Task", (*t)->LocalPath);
    }
    uploadFileScheduler_->PushTask(task);
  } else if (auto* s = std::get_if<worker::UploadScanTaskPtr>(&task); s && *s) {
    if (base::Error err = uploadScanTaskDao_->InsertScanTask(span.Context(), **s)) {
      return logFailure("CreateUploadTransferTaskFailed", err, "Task", (*s)->LocalPath);
    }
    uploadScanScheduler_->PushTask(task);
  }
  return {};
}

base::Error uploadTaskManager::PauseTransferTask(const base::Context& ctx,
                                                 const std::string& taskID) {
  return pauseTask(ctx, "PauseUploadTransferTask", taskID, *uploadFileScheduler_);
}

base::Error uploadTaskManager::ResumeTransferTask(const base::Context& ctx,
                                                  const std::string& taskID) {
  utils::SpanScope span(ctx, "ResumeUploadTask");
  if (!taskID.empty()) span->SetAttribute("TaskID", taskID);
  if (auto t = processTaskMap_.Load(taskID); t && t->GetPaused() > 0) {
    t->SetPaused(0);
    t->SetState(model::TaskStateNew);
  }
  auto row = taskDao_->GetTransferTask(span.Context(), taskID);
  if (!row) return logFailure("PauseTransferTaskTaskFailed", row.error(), "TaskID", taskID);
  if (IsAllPaused()) {
    if (base::Error err = uploadFileScheduler_->ResumeAll(span.Context())) return err;
    isAllPaused_.store(false);
  }
  if (base::Error err = taskDao_->ResumeTask(span.Context(), *row)) {
    return logFailure("CreateUploadTransferTaskFailed", err, "TaskID", taskID);
  }
  if (base::Error err = uploadFileScheduler_->ResumeTask(span.Context(), taskID)) {
    return logFailure("CreateUploadTransferTaskFailed", err, "TaskID", taskID);
  }
  return {};
}

base::Error uploadTaskManager::PauseAllTransferTask(const base::Context& ctx) {
  utils::SpanScope span(ctx, "PauseAllUploadTask");
  if (IsAllPaused()) return {};
  for (const auto& t : processTaskMap_.Records()) t->SetPaused(1);
  if (base::Error err = uploadScanScheduler_->PauseAll(span.Context())) return err;
  // Folder scans go on while the files are paused; the rows they add are stored paused.
  ResumeOnExit resumeScans{*uploadScanScheduler_, span.Context()};
  // The rows are paused before the workers stop: a row the pull thread hands over meanwhile
  // is refused by its worker's Processing mark instead of running through the pause.
  if (base::Error err = taskDao_->PauseAll(span.Context(), std::nullopt)) {
    return logFailure("ResumeAllTransferTaskFailed", err);
  }
  if (base::Error err = uploadFileScheduler_->PauseAll(span.Context())) return err;
  isAllPaused_.store(true);
  return {};
}

base::Error uploadTaskManager::ResumeAllTransferTask(const base::Context& ctx) {
  utils::SpanScope span(ctx, "ResumeAllUploadTask");
  isAllPaused_.store(false);
  for (const auto& t : processTaskMap_.Records()) {
    if (t->GetPaused() > 0) {
      t->SetPaused(0);
      t->SetState(model::TaskStateNew);
    }
  }
  if (base::Error err = taskDao_->ResumeAll(span.Context(), std::nullopt)) {
    return logFailure("ResumeAllTransferTaskFailed", err);
  }
  if (base::Error err = uploadFileScheduler_->ResumeAll(span.Context())) {
    return logFailure("ResumeAllTransferTaskFailed", err);
  }
  if (base::Error err = uploadScanScheduler_->ResumeAll(span.Context())) {
    return logFailure("ResumeAllTransferTaskFailed", err);
  }
  return {};
}

base::Error uploadTaskManager::CancelTransferTask(const base::Context& ctx,
                                                  const std::string& taskID) {
  if (auto t = processTaskMap_.Load(taskID)) t->SetState(model::TaskStateCanceled);
  base::log::Infof(
      "CreateUploadTransferTaskFailed",
      {base::log::String("DomainID", option_->domainID),
       base::log::String("UserID", option_->userID), base::log::String("TaskID", taskID)});
  auto row = taskDao_->GetTransferTask(ctx, taskID);
  if (!row) {
    if (!base::Is(row.error(), dao::ErrorTaskNotFound)) return row.error();
    // Not a file task: a folder task ends with its scan and the file tasks it made.
    auto removed = cancelTree(ctx, taskID, *uploadScanTaskDao_, *taskDao_, *uploadScanScheduler_,
                              *uploadFileScheduler_, model::ActionUpload);
    if (!removed) return removed.error();
    for (const auto& t : *removed) processTaskMap_.Delete(t.TaskID);
    return {};
  }
  // The row goes before the worker stops, so that no pull between the two can start it again.
  base::Error err = taskDao_->DeleteTransferTask(ctx, *row);
  if (base::Error stop = uploadFileScheduler_->StopTask(ctx, taskID)) {
    return logFailure("CreateUploadTransferTaskFailed", stop, "TaskID", taskID);
  }
  processTaskMap_.Delete(taskID);
  return err;
}

base::Error uploadTaskManager::CancelAllTransferTask(const base::Context& ctx) {
  isAllPaused_.store(true);
  ClearOnExit clearFlag{isAllPaused_};
  if (base::Error err = uploadScanScheduler_->PauseAll(ctx)) {
    return logFailure("ResumeAllTransferTaskFailed", err);
  }
  ResumeOnExit resumeScans{*uploadScanScheduler_, ctx};
  if (base::Error err = uploadScanTaskDao_->DeleteAll(ctx)) {
    return logFailure("ResumeAllTransferTaskFailed", err);
  }
  // The rows go before the workers stop, so that no row handed over meanwhile runs.
  if (base::Error err = taskDao_->DeleteAll(ctx)) {
    return logFailure("ResumeAllTransferTaskFailed", err);
  }
  if (base::Error err = uploadFileScheduler_->PauseAll(ctx)) {
    return logFailure("ResumeAllTransferTaskFailed", err);
  }
  ResumeOnExit resumeFiles{*uploadFileScheduler_, ctx};
  (void)processTaskMap_.TakeAll();
  return {};
}

base::Error uploadTaskManager::ResolveFailedTask(const base::Context& ctx,
                                                 const std::string& taskID) {
  return resolveFailedTask(ctx, taskID, *uploadFileScheduler_);
}

base::Error uploadTaskManager::ResolveAllFailedTask(const base::Context& ctx) {
  return resolveAllFailedTask(ctx, *uploadFileScheduler_);
}

void uploadTaskManager::SetTransferRoutineCount(int64_t routineCount) {
  uploadFileScheduler_->SetRoutineCount(routineCount);
}

void uploadTaskManager::SetMaxFileSize(int64_t fileSize) { policy_->SetMaxFileSize(fileSize); }

base::Error uploadTaskManager::SetAllowUploadFileCategoryRegexp(const std::string& regex) {
  return policy_->SetAllowUploadFileCategoryRegexp(regex);
}

base::Error uploadTaskManager::SetCustomUploadFileCategoryRegexp(const std::string& regex) {
  return policy_->SetAllowUploadFileCategoryRegexp(regex);
}

upload::UploadCallback uploadTaskManager::GetCallback() {
  upload::UploadCallback cb;
  cb.OnUploadBegin = [this](model::TransferTask& t) { onUploadBegin(t); };
  cb.OnFileCreated = [this](model::TransferTask& t) { onFileCreated(t); };
  cb.OnPartCompleted = [this](model::TransferTask& t, const model::PartPtr& p) {
    onPartCompleted(t, p);
  };
  cb.OnFileComplete = [this](model::TransferTask& t) { onFileComplete(t); };
  cb.OnTaskCanceled = [this](model::TransferTask& t) { onTaskCanceled(t); };
  return cb;
}

void uploadTaskManager::onUploadBegin(model::TransferTask& task) {
  option_->logger->Infof("OnUploadBegin", {base::log::Any("Task", task)});
  task.SetStartTime(now());
  processTaskMap_.Store(shared(task));
}

void uploadTaskManager::onFileCreated(model::TransferTask& task) {
  option_->logger->Infof("OnUploadCreated", {base::log::Any("Task", task)});
  dao::UpdateTaskOption update;
  update.SetFileID(task.CloudFileID);
  update.SetActionID(task.ActionID);
  update.SetCloudFileCreated(task.CloudFileCreated);
  if (taskDao_->UpdateTask(ctx_, task.TaskID, update)) {
    option_->logger->Warnf("UploadOnFileCreated", {base::log::Any("Task", task)});
  }
}

void uploadTaskManager::onPartCompleted(model::TransferTask& task, const model::PartPtr& part) {
  processTaskMap_.Store(shared(task));
  if (part) {
    if (part->ActionID.empty()) part->ActionID = task.ActionID;
    if (part->Action == model::TransferAction{0}) part->Action = model::ActionUpload;
    auto stored = partDao_->InsertPart(ctx_, part);
    if (!stored) {
      option_->logger->Warnf("UploadOnPartCompleted", {base::log::Error(stored.error()),
                                                       base::log::Int64("Part", part->PartNumber)});
    }
    metrics::RecordSpeed(ctx_, option_->domainID, option_->userID, model::ActionUpload, task.TaskID,
                         task.ActionID, part->PartNumber, part->Size);
  }
}

void uploadTaskManager::onFileComplete(model::TransferTask& task) {
  option_->logger->Infof("OnFileComplete", {base::log::Any("Task", task)});
  task.SetEndTime(now());
  task.SetState(model::TaskStaCompleted);
  processTaskMap_.Delete(task.TaskID);
  completedFileSize_.fetch_add(task.Size);
  publish(task);
}

void uploadTaskManager::onTaskCanceled(model::TransferTask& task) {
  option_->logger->Warnf("OnTaskCanceled", {base::log::Error(task.GetError()),
                                            base::log::String("TaskID", task.TaskID)});
  if (!task.IsPaused()) processTaskMap_.Delete(task.TaskID);
  // The event is a snapshot: taken after the decision, it shows the task as retried or
  // failed, as the record itself later would.
  processFailedTask(task);
  publish(task);
}

void uploadTaskManager::processFailedTask(model::TransferTask& task) {
  const base::Error err = task.GetError();
  // A task found paused before its upload began carries no error: it stays paused, and no
  // attempt is counted.
  if (!err) return;
  if (base::Is(err, upload::ErrUploadStop) || base::Is(err, parttransfer::ErrTransferStopped)) {
    return;
  }
  // A task paused or cancelled while it ran stopped, whatever its unwinding met on the way
  // (a request cut short, a part that did not come back): no attempt is counted or shown.
  if (task.IsPaused() || task.GetState() == model::TaskStateCanceled) {
    task.SetError(upload::ErrUploadStop);
    return;
  }
  dao::UpdateTaskOption update;
  if (base::Is(err, zel::ErrParallelUploadNotSupported)) {
    task.SetState(model::TaskStateNew);
    update.SetState(model::TaskStateNew);
    update.SetRetryReason(err.Text());
    update.SetTaskType(model::TaskTypeMiddleFile);
    (void)taskDao_->UpdateTask(ctx_, task.TaskID, update);  // the next pass plans it again
    uploadFileScheduler_->PushTask(worker::Task{});         // a pull signal
    return;
  }
  // An upload the service or the storage no longer accepts, and one whose completed file is
  // not the local one, is not gone on with: the next attempt starts a new upload. Its parts
  // are forgotten, and so is a cloud file the uploader removed.
  if (base::Is(err, zel::ErrInvalidParameterPartInfoList) ||
      base::Is(err, parttransfer::ErrNoSuchUpload) || base::Is(err, upload::ErrSha1NotMatch)) {
    forgetUpload(task, update);
  }
  if (task.RetriedCount < task.MaxRetryCount) {
    task.SetState(model::TaskStateRetry);
    task.NextRetryTime =
        model::Time::Local(base::FromSysTime(option_->clock->Now() + kUploadRetryDelay));
    task.RetriedCount += 1;
    update.SetState(model::TaskStateRetry);
    update.SetRetriedCount(task.RetriedCount);
    update.SetNextRetryTime(task.NextRetryTime);
    (void)taskDao_->UpdateTask(ctx_, task.TaskID, update);  // a lost update is retried later
    uploadFileScheduler_->PushTask(worker::Task{});         // a pull signal
    return;
  }
  task.SetState(model::TaskStateFail);
  update.SetState(model::TaskStateFail);
  update.SetFailReason(err.Text());
  (void)taskDao_->UpdateTask(ctx_, task.TaskID, update);  // the row keeps its last state
}

void uploadTaskManager::forgetUpload(const model::TransferTask& task,
                                     dao::UpdateTaskOption& update) {
  if (!task.ActionID.empty()) {
    // Failures are logged by the store; a row left behind belongs to no task's upload.
    auto parts = partDao_->ListPart(ctx_, task.ActionID);
    for (const model::PartPtr& p : parts ? *parts : model::PartList{}) {
      (void)partDao_->DeletePart(ctx_, p);
    }
  }
  update.SetActionID("");
  update.SetFileID(task.CloudFileID);
  update.SetCloudFileCreated(task.CloudFileCreated);
}

}  // namespace datatransfer::taskmanager
