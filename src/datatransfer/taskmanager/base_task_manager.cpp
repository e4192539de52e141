/*
 * Holds the state and services that a transfer side builds on: its task store, event bus, buffer
 * pool and the map of live transfers. initBase has to succeed before the other methods are used,
 * since they go through the pointers it sets. Listings and statistics start from the store and are
 * then corrected with what only memory knows: row states, the side-wide pause, live progress and
 * the bytes of completed files. Progress leaves as snapshots on the event bus, so subscribers do
 * not touch the records the engine writes.
 */
#include "datatransfer/taskmanager/base_task_manager.h"

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/time/time.h"
#include "datatransfer/model/log_value.h"
#include "datatransfer/singlefiletransfer/connpool/conn_pool.h"
#include "datatransfer/singlefiletransfer/memorypool/memory_pool.h"
#include "platform/eventbus/eventbus.h"

namespace datatransfer::taskmanager {

base::Result<std::shared_ptr<singlefiletransfer::connpool::HttpConn>> newTaskManagerConn(
    const TaskManagerOption& option) {
  singlefiletransfer::connpool::ConnConfig config =
      singlefiletransfer::connpool::DefaultConnConfig();
  config.TLSInsecureSkipVerify = option.TLSInsecureSkipVerify;
  return singlefiletransfer::connpool::NewHttpConn(config);
}

// A null task is ignored; a task whose ID is already present replaces the earlier record.
void ProcessTaskMap::Store(const TransferTaskPtr& task) {
  if (!task) return;
  std::lock_guard lock(mu_);
  tasks_[task->TaskID] = task;
}

// Returns null for an unknown ID. The caller shares ownership, so the record stays valid even if
// another thread deletes the entry meanwhile.
TransferTaskPtr ProcessTaskMap::Load(const std::string& taskID) const {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(taskID);
  return it == tasks_.end() ? nullptr : it->second;
}

void ProcessTaskMap::Delete(const std::string& taskID) {
  std::lock_guard lock(mu_);
  tasks_.erase(taskID);
}

// Copies the pointers under the lock, so callers can walk the result without holding mu_ while
// tasks come and go.
std::vector<TransferTaskPtr> ProcessTaskMap::Records() const {
  std::lock_guard lock(mu_);
  std::vector<TransferTaskPtr> all;
  all.reserve(tasks_.size());
  for (const auto& [id, t] : tasks_) all.push_back(t);
  return all;
}

// Records() has released mu_ by the time the snapshots are taken, so a slow Snapshot() does not
// block the map. The snapshots are therefore not of one single moment, and a task deleted in
// between can still appear.
std::vector<model::TaskSnapshot> ProcessTaskMap::Snapshots() const {
  std::vector<model::TaskSnapshot> all;
  for (const auto& t : Records()) all.push_back(t->Snapshot());
  return all;
}

// Emptying happens under one lock: a task stored concurrently is either in the result or stays in
// the map afterwards. The moved-from entries are null until clear(), which is why both steps share
// the lock.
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
  // Comes first because the stores below take their logger from option_.
  option_ = std::move(option);
  ctx_ = sideCtx;
  eventBus_ = std::make_shared<platform::eventbus::EventBus>();
  auto taskDao = dao::NewTransferTaskDao(dbPath, option_->logger);
  if (!taskDao) return taskDao.error();
  taskDao_ = std::move(*taskDao);
  // The parts live in the same database as the tasks, so this needs the task store to be open.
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

// Looks for the record by address first, then by ID. The address check after Load matters because
// the map may hold another record under the same ID, and handing that out would send the caller's
// changes to the wrong object.
TransferTaskPtr baseTaskManager::shared(model::TransferTask& task) const {
  if (auto p = live_->Find(&task)) return p;
  if (auto p = processTaskMap_.Load(task.TaskID); p && p.get() == &task) return p;
  // Run outside a worker (as in tests of the callbacks): a snapshot stands in.
  return std::make_shared<model::TransferTask>(task);
}

// Without a key the field is a Skip, which the other overload leaves out of the record.
base::Error baseTaskManager::logFailure(std::string_view message, const base::Error& err,
                                        std::string_view key, const std::string& value) const {
  return logFailure(message, err,
                    key.empty() ? base::log::Skip() : base::log::String(std::string(key), value));
}

base::Error baseTaskManager::logFailure(std::string_view message, const base::Error& err,
                                        base::log::Field field) const {
  std::vector<base::log::Field> fields = {base::log::String("DomainID", option_->domainID),
                                          base::log::String("UserID", option_->userID)};
  if (field.kind != base::log::FieldKind::Skip) fields.push_back(std::move(field));
  fields.push_back(base::log::Error(err));
  base::log::Errorf(base::log::Msg(message), fields);
  // Handing the error back lets a caller log and return in one statement.
  return err;
}

namespace {

// A template so that upload and download scan rows, which are separate types, share one log form.
template <class ScanRow>
base::log::Field scanRowField(const ScanRow& row) {
  base::json::Object o;
  o["TaskID"] = row.GetTaskID();
  o["ParentTaskID"] = row.ParentTaskID;
  o["LocalPath"] = row.LocalPath;
  o["CloudDriveID"] = row.CloudDriveID;
  o["CloudShareID"] = row.CloudShareID;
  o["CloudParentFileID"] = row.CloudParentFileID;
  o["CloudFileID"] = row.CloudFileID;
  o["CloudFileName"] = row.CloudFileName;
  o["CheckNameMode"] = row.CheckNameMode;
  o["DomainMode"] = row.DomainMode;
  o["State"] = static_cast<int64_t>(row.State);
  return base::log::Structured("Task", base::json::Value(std::move(o)));
}

}  // namespace

base::log::Field TaskField(const model::TransferTask& task) { return base::log::Any("Task", task); }
base::log::Field TaskField(const model::UploadScanTask& row) { return scanRowField(row); }
base::log::Field TaskField(const model::DownloadScanTask& row) { return scanRowField(row); }

void baseTaskManager::publish(const model::TransferTask& task) { publish(task.Snapshot()); }

// Each event owns its snapshot, so it does not change when the task moves on after publishing.
void baseTaskManager::publish(model::TaskSnapshot snapshot) {
  eventBus_->Publish(
      getProgressEvtTopic(),
      model::TaskSnapshotPtr(std::make_shared<model::TaskSnapshot>(std::move(snapshot))));
}

// The overlay runs before the state is tested, so a row that memory knows as completed is not
// shown as paused. The pause flags are set on the returned rows only; nothing is written to the
// store here.
base::Result<std::vector<model::TransferTask>> baseTaskManager::ListTask(
    const base::Context& ctx, const dao::ListTaskOption& option) {
  auto rows = taskDao_->ListTransferTask(ctx, option);
  if (!rows) return base::Fail(rows.error());
  for (auto& r : *rows) {
    // As the engine holds the row, where the store refused what it was told.
    if (rows_) rows_->Overlay(r);
    // A finished row is only recorded, whatever a pause of the row or of the side says.
    if (r.GetState() == model::TaskStaCompleted) {
      r.Paused = 0;
    } else if (isAllPaused_.load()) {
      r.Paused = 1;
    }
  }
  return rows;
}

// Completed files count in both sums. With 100 bytes completed, 300 in the store's total and one
// processing task at TransferredSize 40 and LastCompletedSize 10, TotalSize is 100 + 300 = 400 and
// TransferredSize is 100 + 40 + 10 = 150.
statistics::Statistics baseTaskManager::getStatistics() {
  statistics::Statistics s;
  auto info = taskDao_->GetStatistics(option_->ctx, std::nullopt);
  // A store that cannot give its totals counts as empty of stored rows; the live transfers
  // and the completed files still count.
  const dao::StatisticInfo totals = info ? *info : dao::StatisticInfo{};
  // The completed bytes start over once the store has no tasks left. Testing `info` keeps a failed
  // read, whose totals are also zero, from wiping them.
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

// The pool is shared through the option, so a change made on one side also applies to the other;
// without a pool the call does nothing.
void baseTaskManager::SetTLSInsecureSkipVerify(bool skip) {
  if (option_->conn) option_->conn->SetTLSInsecureSkipVerify(skip);
}

// For domain "dom" and user "u1" this is "dom#u1#progress". The text does not name the side;
// events of the two sides stay apart because each has its own bus.
std::string baseTaskManager::getProgressEvtTopic() const {
  return fmt::format("{}#{}#progress", option_->domainID, option_->userID);
}

}  // namespace datatransfer::taskmanager
