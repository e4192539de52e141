#include "datatransfer/taskmanager/base_task_manager.h"

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/time/time.h"
#include "datatransfer/dao/scan_task_dao.h"
#include "datatransfer/singlefiletransfer/connpool/conn_pool.h"
#include "datatransfer/singlefiletransfer/memorypool/memory_pool.h"
#include "datatransfer/taskmanager/side_util.h"
#include "platform/eventbus/eventbus.h"

namespace datatransfer::taskmanager {

base::Result<std::shared_ptr<singlefiletransfer::connpool::HttpConn>> newTaskManagerConn(
    const TaskManagerOption& option) {
  singlefiletransfer::connpool::ConnConfig config =
      singlefiletransfer::connpool::DefaultConnConfig();
  config.TLSInsecureSkipVerify = option.TLSInsecureSkipVerify;
  return singlefiletransfer::connpool::NewHttpConn(config);
}

void ProcessTaskMap::Store(const TransferTaskPtr& task) {
  if (!task) return;
  std::lock_guard lock(mu_);
  tasks_[task->TaskID] = task;
}

TransferTaskPtr ProcessTaskMap::Load(const std::string& taskID) const {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(taskID);
  return it == tasks_.end() ? nullptr : it->second;
}

void ProcessTaskMap::Delete(const std::string& taskID) {
  std::lock_guard lock(mu_);
  tasks_.erase(taskID);
}

std::vector<TransferTaskPtr> ProcessTaskMap::Records() const {
  std::lock_guard lock(mu_);
  std::vector<TransferTaskPtr> all;
  all.reserve(tasks_.size());
  for (const auto& [id, t] : tasks_) all.push_back(t);
  return all;
}

std::vector<model::TaskSnapshot> ProcessTaskMap::Snapshots() const {
  std::vector<model::TaskSnapshot> all;
  for (const auto& t : Records()) all.push_back(t->Snapshot());
  return all;
}

std::vector<TransferTaskPtr> ProcessTaskMap::TakeAll() {
  std::lock_guard lock(mu_);
  std::vector<TransferTaskPtr> all;
  for (auto& [id, t] : tasks_) all.push_back(std::move(t));
  tasks_.clear();
  return all;
}

baseTaskManager::~baseTaskManager() = default;

base::Error baseTaskManager::initBase(const base::Context& sideCtx, const std::string& dbPath,
                                      std::shared_ptr<TaskManagerOption> option) {
  option_ = std::move(option);
  ctx_ = sideCtx;
  eventBus_ = std::make_shared<platform::eventbus::EventBus>();
  auto taskDao = dao::NewTransferTaskDao(dbPath, option_->logger);
  if (!taskDao) return taskDao.error();
  taskDao_ = std::move(*taskDao);
  partDao_ = dao::NewPartDao(taskDao_->Db(), option_->logger);
  option_->memPool = std::make_shared<singlefiletransfer::memorypool::MemoryPool>(0, 0, 0);
  memPool_ = option_->memPool;
  eventListChan_ = std::make_shared<EventListChan>(kEventListChanCapacity);
  // Loads the store's running totals before the first insert adjusts them.
  (void)getStatistics();
  return {};
}

model::Time baseTaskManager::now() const {
  return model::Time::Local(base::FromSysTime(option_->clock->Now()));
}

TransferTaskPtr baseTaskManager::shared(model::TransferTask& task) const {
  if (auto p = live_->Find(&task)) return p;
  if (auto p = processTaskMap_.Load(task.TaskID); p && p.get() == &task) return p;
  // Run outside a worker (as in tests of the callbacks): a snapshot stands in.
  return std::make_shared<model::TransferTask>(task);
}

base::Error baseTaskManager::logFailure(std::string_view message, const base::Error& err,
                                        std::string_view key, const std::string& value) const {
  std::vector<base::log::Field> fields = {base::log::String("DomainID", option_->domainID),
                                          base::log::String("UserID", option_->userID)};
  if (!key.empty()) fields.push_back(base::log::String(std::string(key), value));
  fields.push_back(base::log::Error(err));
  base::log::Errorf(base::log::Msg(message), fields);
  return err;
}

base::Error baseTaskManager::pauseTask(const base::Context& ctx, std::string_view spanName,
                                       const std::string& taskID,
                                       taskscheduler::TaskScheduler& files) {
  utils::SpanScope span(ctx, spanName);
  if (!taskID.empty()) span->SetAttribute("TaskID", taskID);
  if (auto t = processTaskMap_.Load(taskID)) t->SetPaused(1);
  auto row = taskDao_->GetTransferTask(span.Context(), taskID);
  if (!row) return logFailure("PauseTransferTaskTaskFailed", row.error(), "TaskID", taskID);
  if (base::Error err = taskDao_->PauseTask(span.Context(), *row)) {
    return logFailure("CreateUploadTransferTaskFailed", err, "TaskID", taskID);
  }
  if (base::Error err = files.StopTask(span.Context(), row->TaskID)) {
    return logFailure("CreateUploadTransferTaskFailed", err, "TaskID", taskID);
  }
  return {};
}

base::Error baseTaskManager::resolveFailedTask(const base::Context& ctx, const std::string& taskID,
                                               taskscheduler::TaskScheduler& files) {
  utils::SpanScope span(ctx, "ResumeDownloadTask");
  if (!taskID.empty()) span->SetAttribute("TaskID", taskID);
  auto row = taskDao_->GetTransferTask(span.Context(), taskID);
  if (!row) return logFailure("PauseTransferTaskTaskFailed", row.error(), "TaskID", taskID);
  if (base::Error err = taskDao_->ResolveFailedTask(span.Context(), *row)) {
    return logFailure("CreateUploadTransferTaskFailed", err, "TaskID", taskID);
  }
  (void)files.ResumeTask(span.Context(), taskID);  // a signal; reports nothing
  return {};
}

base::Error baseTaskManager::resolveAllFailedTask(const base::Context& ctx,
                                                  taskscheduler::TaskScheduler& files) {
  utils::SpanScope span(ctx, "ResumeAllDownloadTask");
  if (base::Error err = taskDao_->ResolveAllFailedTask(span.Context())) {
    return logFailure("ResolveAllTransferTaskFailed", err);
  }
  if (base::Error err = files.ResumeTask(span.Context(), "")) {
    return logFailure("ResolveAllTransferTaskFailed", err);
  }
  return {};
}

void baseTaskManager::publish(const model::TransferTask& task) {
  eventBus_->Publish(
      getProgressEvtTopic(),
      model::TaskSnapshotPtr(std::make_shared<model::TaskSnapshot>(task.Snapshot())));
}

base::Result<std::vector<model::TransferTask>> baseTaskManager::ListTask(
    const base::Context& ctx, const dao::ListTaskOption& option) {
  auto rows = taskDao_->ListTransferTask(ctx, option);
  if (!rows) return base::Fail(rows.error());
  for (auto& r : *rows) {
    if (!isAllPaused_.load()) break;
    r.Paused = 1;
  }
  return rows;
}

statistics::Statistics baseTaskManager::getStatistics() {
  statistics::Statistics s;
  auto info = taskDao_->GetStatistics(option_->ctx, std::nullopt);
  // A store that cannot give its totals counts as empty of stored rows; the live transfers
  // and the completed files still count.
  const dao::StatisticInfo totals = info ? *info : dao::StatisticInfo{};
  if (info && totals.TaskCount == 0) completedFileSize_.store(0);
  s.TaskCount = totals.TaskCount;
  s.TotalSize = completedFileSize_.load() + totals.TotalSize;
  s.TransferredSize = completedFileSize_.load();
  for (const auto& t : processTaskMap_.Snapshots()) {
    if (t.State == model::TaskStateProcessing) {
      s.TransferredSize += t.TransferredSize + t.LastCompletedSize;
    }
  }
  return s;
}

void baseTaskManager::SetTLSInsecureSkipVerify(bool skip) {
  if (option_->conn) option_->conn->SetTLSInsecureSkipVerify(skip);
}

std::string baseTaskManager::getProgressEvtTopic() const {
  return fmt::format("{}#{}#progress", option_->domainID, option_->userID);
}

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

template base::Result<std::vector<model::TransferTask>> cancelTree(
    const base::Context&, const std::string&, dao::UploadScanTaskDao&, dao::FileTransferTaskDao&,
    taskscheduler::TaskScheduler&, taskscheduler::TaskScheduler&, model::TransferAction);
template base::Result<std::vector<model::TransferTask>> cancelTree(
    const base::Context&, const std::string&, dao::DownloadScanTaskDao&, dao::FileTransferTaskDao&,
    taskscheduler::TaskScheduler&, taskscheduler::TaskScheduler&, model::TransferAction);

}  // namespace datatransfer::taskmanager
