// What the upload and the download side of a user's task manager share: the per-user option
// record, the map of the tasks being transferred, and the base manager the core of both sides
// (side_task_manager.h) builds on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/logger.h"
#include "base/time/clock.h"
#include "datatransfer/dao/file_transfer_task_dao.h"
#include "datatransfer/dao/options.h"
#include "datatransfer/model/transfer_task.h"
#include "datatransfer/taskmanager/event_list_chan.h"
#include "datatransfer/taskmanager/statistics/statistics.h"
#include "datatransfer/taskmanager/taskscheduler/task_scheduler.h"
#include "datatransfer/taskmanager/worker/row_states.h"
#include "datatransfer/taskmanager/worker/task.h"

namespace zel {
class Zel;
}
namespace platform::eventbus {
class EventBus;
}
namespace datatransfer::singlefiletransfer::connpool {
class HttpConn;
}
namespace datatransfer::singlefiletransfer::memorypool {
class MemoryPool;
}

namespace datatransfer::taskmanager {

// The field `Task` of a record about a task: the whole record in its log form, whose presigned
// URLs go without their query. A scan row has no log form of its own; its field holds what
// names the row, its folder and where that goes, none of it secret.
base::log::Field TaskField(const model::TransferTask& task);
base::log::Field TaskField(const model::UploadScanTask& row);
base::log::Field TaskField(const model::DownloadScanTask& row);

using worker::TransferTaskPtr;

// The per-user parts both sides share; written while the task manager is built, then only
// read.
struct TaskManagerOption {
  base::Context ctx;  // carries DomainID and UserID
  std::string domainID;
  std::string userID;
  std::shared_ptr<zel::Zel> zel;
  // The buffer pool of the side built last: each side makes its own empty one when it is
  // built and its transfer engine keeps that one.
  std::shared_ptr<singlefiletransfer::memorypool::MemoryPool> memPool;
  std::shared_ptr<singlefiletransfer::connpool::HttpConn> conn;
  // The task managers' logger; the engine callbacks and the task stores log through it.
  base::log::LoggerPtr logger;
  // The certificate setting the connection pool is built with. It stays false: servers'
  // certificates are verified, and a later change goes to the pool itself
  // (SetTLSInsecureSkipVerify).
  bool TLSInsecureSkipVerify = false;
  const base::Clock* clock = nullptr;  // never null once built
  taskscheduler::SchedulerHooks schedulerHooks;
};

// The user's connection pool: the settings every user's pool has, with the option's
// certificate setting.
base::Result<std::shared_ptr<singlefiletransfer::connpool::HttpConn>> newTaskManagerConn(
    const TaskManagerOption& option);

// The live records of a side's transfers, by task ID. The records are the ones the engine
// writes: the side changes them only through their guarded setters, and shows them to other
// threads only as snapshots (see model/transfer_task.h).
class ProcessTaskMap {
 public:
  void Store(const TransferTaskPtr& task);
  TransferTaskPtr Load(const std::string& taskID) const;
  void Delete(const std::string& taskID);
  std::vector<TransferTaskPtr> Records() const;
  std::vector<model::TaskSnapshot> Snapshots() const;
  std::vector<TransferTaskPtr> TakeAll();

 private:
  mutable std::mutex mu_;  // guards tasks_
  std::unordered_map<std::string, TransferTaskPtr> tasks_;
};

class baseTaskManager {
 public:
  virtual ~baseTaskManager();

  base::Result<std::vector<model::TransferTask>> ListTask(const base::Context& ctx,
                                                          const dao::ListTaskOption& option);
  // Snapshots of the records being transferred now.
  std::vector<model::TaskSnapshot> GetProcessingTaskList() const {
    return processTaskMap_.Snapshots();
  }
  bool IsAllPaused() const { return isAllPaused_.load(); }
  statistics::Statistics getStatistics();
  void SetTLSInsecureSkipVerify(bool skip);
  std::string getProgressEvtTopic() const;
  // The side's queue of lists of progress events (capacity 10), made with the side. Nothing
  // in the engine sends to it or reads from it.
  const std::shared_ptr<EventListChan>& GetProgressEventChan() const { return eventListChan_; }

  platform::eventbus::EventBus& Bus() const { return *eventBus_; }
  const std::shared_ptr<dao::FileTransferTaskDao>& TaskDao() const { return taskDao_; }

 protected:
  // Opens the side's task store in `dbPath` and makes the side's buffer pool.
  base::Error initBase(const base::Context& sideCtx, const std::string& dbPath,
                       std::shared_ptr<TaskManagerOption> option);
  // Logs `message` at level error on the default logger with DomainID, UserID, the named field
  // when `key` is given (or `field`), and the error; returns the error.
  base::Error logFailure(std::string_view message, const base::Error& err,
                         std::string_view key = {}, const std::string& value = {}) const;
  base::Error logFailure(std::string_view message, const base::Error& err,
                         base::log::Field field) const;
  // Publishes a snapshot of the record on the side's progress topic.
  void publish(const model::TransferTask& task);
  void publish(model::TaskSnapshot snapshot);
  model::Time now() const;
  // The record the engine works on, shared with the processing map.
  TransferTaskPtr shared(model::TransferTask& task) const;

  std::shared_ptr<TaskManagerOption> option_;
  base::Context ctx_;  // the side's context: the option's with the value Action
  std::shared_ptr<dao::PartDao> partDao_;
  std::shared_ptr<dao::FileTransferTaskDao> taskDao_;
  std::shared_ptr<platform::eventbus::EventBus> eventBus_;
  std::shared_ptr<singlefiletransfer::memorypool::MemoryPool> memPool_;  // the side's own
  std::shared_ptr<EventListChan> eventListChan_;
  std::atomic<bool> isAllPaused_{false};
  ProcessTaskMap processTaskMap_;
  std::atomic<int64_t> completedFileSize_{0};
  // The records the side's file workers hand to the engine now.
  worker::LiveTasksPtr live_ = std::make_shared<worker::LiveTasks>();
  // What the side knows of its rows beyond its store (worker/row_states.h); made with the side.
  std::shared_ptr<worker::RowStates> rows_;
};

}  // namespace datatransfer::taskmanager
