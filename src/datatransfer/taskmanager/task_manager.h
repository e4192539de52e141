// The task manager of one (domain, user) pair: the one object through which the control API
// reaches that user's transfers, and the process-wide factory that makes one per user.
//
// A TaskManager holds the user's upload side and download side, the history store and the
// parts both sides share; each call goes to the side its TransferAction names (1 upload,
// 2 download). Building one opens the user's databases and starts four schedulers, which take
// up what an earlier run left unfinished. StopProcessTask (or the destructor) stops and joins
// every scheduler, pool and worker of the user; it is final.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/logger.h"
#include "base/time/clock.h"
#include "datatransfer/dao/options.h"
#include "datatransfer/model/task_state.h"
#include "datatransfer/model/transfer_task.h"
#include "datatransfer/taskmanager/event_list_chan.h"
#include "datatransfer/taskmanager/statistics/statistics.h"
#include "datatransfer/taskmanager/worker/task.h"

namespace zel {
class Zel;
}
namespace datatransfer::dao {
class HistoryDao;
}
namespace datatransfer::singlefiletransfer::connpool {
class HttpConn;
}

namespace datatransfer::taskmanager {

using worker::Task;

class uploadTaskManager;
class downloadTaskManager;
struct TaskManagerOption;

// A progress subscriber: gets a snapshot of each task published on a side's progress topic,
// taken when it was published, on that subscription's own thread, one call at a time. It must
// return quickly: a full queue of undelivered events holds up the side's transfers.
using ProgressFunc = std::function<void(const model::TaskSnapshotPtr& task)>;
// An error subscriber: runs on the publishing worker's thread.
using ErrorNotifyFunc = std::function<void(const base::Error& err)>;
// Names one registration of a subscriber on both sides; 0 names none.
using RegistrationID = uint64_t;

// What tests replace; production code leaves it empty.
struct TaskManagerHooks {
  // Makes the user's drive-service wrapper; none: NewZel of the domain, user and logger.
  std::function<std::shared_ptr<zel::Zel>(const std::string& domainID, const std::string& userID,
                                          base::log::LoggerPtr logger)>
      newZel;
  // The clock of retry times and of the schedulers' next-retry filter; none: the real clock.
  const base::Clock* clock = nullptr;
  // The schedulers' tick; zero: 20 s.
  std::chrono::milliseconds pullPeriod{0};
  // Uploads of files above this size go in parallel parts; zero: above 1 GiB.
  int64_t parallelUploadAbove = 0;
};

class TaskManager {
 public:
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // A TransferTask (one file) or an UploadScanTask / DownloadScanTask (one folder). A stored
  // file task carries its task ID afterwards; a task with the ID of a stored one fails with
  // dao::ErrorTaskAlreadyExisted. Any other kind of task is ignored.
  base::Error CreateUploadTransferTask(const base::Context& ctx, const Task& task);
  base::Error CreateDownloadTransferTask(const base::Context& ctx, const Task& task);

  // One task of the side named by `action`; any other action does nothing and is no error.
  // A task ID that is not stored gives dao::ErrorTaskNotFound, except for cancel.
  base::Error PauseTransferTask(const base::Context& ctx, model::TransferAction action,
                                const std::string& taskID);
  base::Error ResumeTransferTask(const base::Context& ctx, model::TransferAction action,
                                 const std::string& taskID);
  // Cancelling a folder task also ends its scan and removes the file tasks it made.
  base::Error CancelTransferTask(const base::Context& ctx, model::TransferAction action,
                                 const std::string& taskID);
  base::Error ResolveFailedTask(const base::Context& ctx, model::TransferAction action,
                                const std::string& taskID);

  // Every task of the side; any other action does nothing and is no error.
  base::Error PauseAllTransferTask(const base::Context& ctx, model::TransferAction action);
  base::Error ResumeAllTransferTask(const base::Context& ctx, model::TransferAction action);
  base::Error CancelAllTransferTask(const base::Context& ctx, model::TransferAction action);
  base::Error ResolveAllFailedTask(const base::Context& ctx, model::TransferAction action);

  struct ListResult {
    std::vector<model::TransferTask> Tasks;
    statistics::Statistics Stats;  // computed after the list was read
  };
  // Upload for action 1, download for any other. While the side is paused as a whole every
  // listed task reads as paused.
  base::Result<ListResult> ListTransferTask(const base::Context& ctx, model::TransferAction action,
                                            const dao::ListTaskOption& option);
  // Upload for action 1, download for any other.
  statistics::Statistics GetStatistics(model::TransferAction action);
  // Snapshots of the records being transferred now.
  std::vector<model::TaskSnapshot> GetProcessingTaskList(model::TransferAction action);

  // The largest worker count of the side's file pool (upload for 1, download for any other);
  // counts of 0 or less give 2, counts above the pool's limit the limit.
  void SetTransferRoutineCount(int64_t routineCount, model::TransferAction action);
  // Uploads only; other actions do nothing.
  void SetMaxFileSize(int64_t maxFileSize, model::TransferAction action);
  // Uploads only: the allowed-extension expression; its compile error is returned.
  base::Error AllowUploadFileCategoryRegex(const std::string& regexString,
                                           model::TransferAction action);
  // Whether the user's transfer connections skip server-certificate checks.
  void SetTLSInsecureSkipVerify(bool skip);
  // Closes the idle connections of the user's connection pool (the user logged off); the pool
  // stays, and the transfers that go on open new connections as they need them.
  void CloseIdleConnections();
  // The side's queue of lists of progress events (upload for 1, download for any other).
  // Nothing in the engine sends to it or reads from it.
  std::shared_ptr<EventListChan> GetProgressEventChan(model::TransferAction action);

  // Subscribes `f` to the progress of both sides until it is unregistered.
  RegistrationID RegisterProgressEvent(ProgressFunc f);
  // Once it returns, `f` is not running and will not run again. An unknown ID does nothing.
  void UnregisterProgressEvent(RegistrationID id);
  // Subscribes `f` to the errors the user should see, from both sides.
  RegistrationID RegisterErrorNotifyFunc(ErrorNotifyFunc f);
  void UnregisterErrorNotifyFunc(RegistrationID id);

  std::shared_ptr<dao::HistoryDao> GetHistoryDao() const;
  std::shared_ptr<zel::Zel> GetZel() const;

  // The sides start when the manager is built; this is for symmetry and does nothing more.
  void StartProcessTask();
  // Stops and joins the schedulers, pools and workers of both sides, upload first. Final.
  void StopProcessTask();

  const std::string& DomainID() const;
  const std::string& UserID() const;

 private:
  friend base::Result<std::shared_ptr<TaskManager>> NewTaskManager(
      const base::Context& ctx, const std::string& domainID, const std::string& userID,
      const std::string& dbDirPath, base::log::LoggerPtr logger, int64_t uploadRoutineCount,
      int64_t downloadRoutineCount, const TaskManagerHooks& hooks);
  TaskManager();

  // The facade's record of a failed single-task operation; returns `err`.
  base::Error logged(const base::Error& err, std::string_view message, const std::string& taskID,
                     bool withUser) const;
  RegistrationID registerBoth(bool progress, std::function<void(const std::any&)> f);
  void unregisterBoth(RegistrationID id);

  std::shared_ptr<TaskManagerOption> option_;
  std::shared_ptr<dao::HistoryDao> historyDao_;
  std::shared_ptr<downloadTaskManager> dtm_;
  std::shared_ptr<uploadTaskManager> utm_;

  struct Registration {
    bool progress = false;
    uint64_t upload = 0;    // subscription on the upload side's bus
    uint64_t download = 0;  // subscription on the download side's bus
  };
  std::mutex regMu_;  // guards registrations_ and nextRegistration_
  std::map<RegistrationID, Registration> registrations_;
  RegistrationID nextRegistration_ = 0;
};

using TaskManagerPtr = std::shared_ptr<TaskManager>;

// No error when each ID can serve as exactly one folder name of the data folder; else
// "invalid domain ID <quoted>" or "invalid user ID <quoted>" for an empty ID, one of points
// only, or one holding "/" or NUL. Every way in that names a user checks its IDs with this.
base::Error ValidateIDs(std::string_view domainID, std::string_view userID);

// Builds a user's task manager over the databases in `dbDirPath`/`domainID`/`userID`. IDs
// that ValidateIDs refuses are refused before anything is opened. When one side cannot be
// built, whatever was
// built is stopped and closed before the error is returned, so that a later attempt never
// runs two sets of schedulers over the same rows.
base::Result<TaskManagerPtr> NewTaskManager(const base::Context& ctx, const std::string& domainID,
                                            const std::string& userID, const std::string& dbDirPath,
                                            base::log::LoggerPtr logger, int64_t uploadRoutineCount,
                                            int64_t downloadRoutineCount,
                                            const TaskManagerHooks& hooks = {});

// The process-wide registry of task managers, one per (domain, user), made on first use.
class TaskMangerFactory {
 public:
  TaskMangerFactory() = default;
  ~TaskMangerFactory();
  TaskMangerFactory(const TaskMangerFactory&) = delete;
  TaskMangerFactory& operator=(const TaskMangerFactory&) = delete;

  // The user's manager, built with the user's concurrency settings and the data path of the
  // settings store when there is none yet. A failed build stores nothing; the next call
  // tries again.
  base::Result<TaskManagerPtr> getTaskManager(const std::string& domainID,
                                              const std::string& userID);
  // The user's manager when one was built; none is built here.
  TaskManagerPtr findTaskManager(const std::string& domainID, const std::string& userID);
  // Stops every manager; they stay in the registry, stopped.
  void stopAllTaskManager();

  // For tests: hooks, logger and data path given to every manager built from now on (no
  // logger: the logger factory's unnamed one; an empty data path: the settings store's).
  void SetHooks(TaskManagerHooks hooks, base::log::LoggerPtr logger, std::string dataPath);

 private:
  // Guards every member below; taken for writing, and for reading by findTaskManager.
  std::shared_mutex factoryLock_;
  // By (domain ID, user ID): joined into one text, two pairs could read alike.
  std::map<std::pair<std::string, std::string>, TaskManagerPtr> managerMap_;
  TaskManagerHooks hooks_;
  base::log::LoggerPtr logger_;
  std::string dataPath_;
};

// The process-wide factory's operations.
TaskMangerFactory& Factory();
base::Result<TaskManagerPtr> GetTaskManager(const std::string& domainID, const std::string& userID);
TaskManagerPtr FindTaskManager(const std::string& domainID, const std::string& userID);
void StopAllManager();

}  // namespace datatransfer::taskmanager
