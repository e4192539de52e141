/*
 * Builds the four schedulers by giving BaseTaskScheduler a list function, a worker maker and, for
 * files, pull rules. A pass calls the list function once per page of each state, gets the rows
 * wrapped as Task, and offers them to a pool whose workers the maker lambda creates. The file
 * schedulers let RowStates decide which rows are due, while the scan schedulers keep the store's
 * retry-time filter. A child found by a scan comes back through PushTask, which only wakes a
 * scheduler: the row itself is read from the store. A file scheduler is therefore built before the
 * scan scheduler that signals it, and nothing is pulled until Start.
 */
#include "datatransfer/taskmanager/taskscheduler/schedulers.h"

#include <algorithm>

#include "datatransfer/dao/file_transfer_task_dao.h"
#include "datatransfer/dao/scan_task_dao.h"
#include "datatransfer/taskmanager/worker/row_states.h"

namespace datatransfer::taskmanager::taskscheduler {
namespace {

// The scan schedulers pull these. pullTask walks the list in order, so Processing rows are offered
// first and Retry rows last.
const std::vector<model::TaskState> kStates = {model::TaskStateProcessing, model::TaskStateNew,
                                               model::TaskStateRetry};
// The file schedulers pull the rows of these states. A row is stored Completed when its file is
// transferred but its record is not all written: the next pass writes it. Whether a listed row
// is due is the rows' own rule (worker/row_states.h).
const std::vector<model::TaskState> kFileStates = {model::TaskStateProcessing, model::TaskStateNew,
                                                   model::TaskStateRetry, model::TaskStaCompleted};

PullRules filePullRules(const base::Context& ctx, worker::TaskDaoPtr taskDao,
                        worker::RowStatesPtr rows) {
  PullRules r;
  // Setting this makes pullTask leave the next retry time out of its query, so rows with a later
  // retry time are listed too and must be turned away here.
  r.due = [rows](const Task& t) {
    auto* p = std::get_if<worker::TransferTaskPtr>(&t);
    // A task that is no transfer row, or a null one, counts as due: there is nothing to ask
    // RowStates about, and the test keeps the dereference from a null pointer.
    return p == nullptr || *p == nullptr || rows->Due(**p);
  };
  // Runs before the first list call of a pass, so the listing already sees whatever Flush writes
  // through the DAO.
  r.beforePass = [ctx, taskDao, rows] { rows->Flush(ctx, *taskDao); };
  return r;
}

ListTaskFunc listFileTasks(worker::TaskDaoPtr taskDao, model::TransferAction action) {
  return [taskDao, action](const base::Context& ctx,
                           const dao::ListTaskOption& option) -> base::Result<std::vector<Task>> {
    // The option arrives const with state, paused flag, offset and limit set by pullTask; the copy
    // keeps those and adds the action, which keeps upload and download rows of the same DAO apart.
    dao::ListTaskOption o = option;
    o.SetAction(action);
    // Offset paging needs a steady order. If 10 of 50 listed rows are not due and the other 40
    // leave the state, the next page is read at offset 10, which is right only if those 10 still
    // come first.
    o.SetOrderBy("create_id asc");
    auto rows = taskDao->ListTransferTask(ctx, o);
    if (!rows) return base::Fail(rows.error());
    std::vector<Task> tasks;
    tasks.reserve(rows->size());
    // Each listing makes new objects, so a row read twice gives two pointers; pullTask recognises
    // it by task ID, not by address.
    for (auto& r : *rows) tasks.emplace_back(std::make_shared<model::TransferTask>(std::move(r)));
    return tasks;
  };
}

template <class Row, class Dao>
ListTaskFunc listScanTasks(std::shared_ptr<Dao> scanDao) {
  return [scanDao](const base::Context& ctx,
                   const dao::ListTaskOption& option) -> base::Result<std::vector<Task>> {
    auto rows = scanDao->ListScanTask(ctx, option);
    // The error ends the whole pass; pullTask is run again at the next signal or tick.
    if (!rows) return base::Fail(rows.error());
    std::vector<Task> tasks;
    tasks.reserve(rows->size());
    for (auto& r : *rows) tasks.emplace_back(std::make_shared<Row>(std::move(r)));
    return tasks;
  };
}

// A scan scheduler: its pool's workers announce children through this scheduler's PushTask,
// which signals the file scheduler for a file task and its own pull for a scan row.
template <class ScanRow>
class ScanTaskScheduler final : public BaseTaskScheduler {
 public:
  // Passes no PullRules, so the store filters on the next retry time and nothing runs ahead of a
  // pass.
  ScanTaskScheduler(const base::Context& ctx, worker::NewWorkerFunc newWorker, int64_t maxCount,
                    ListTaskFunc list, TaskSchedulerPtr fileScheduler, SchedulerHooks hooks)
      : BaseTaskScheduler(ctx, std::move(newWorker), maxCount, std::move(list), kStates, hooks),
        fileScheduler_(std::move(fileScheduler)) {}

  // Only a signal results, and signals merge: 100 file children pushed before the file scheduler's
  // next pass starts leave one pending request.
  void PushTask(const Task& task) override {
    if (worker::IsAbsent(task)) return;
    if (std::holds_alternative<worker::TransferTaskPtr>(task)) {
      if (fileScheduler_) fileScheduler_->PushTask(task);
    } else if (std::holds_alternative<std::shared_ptr<ScanRow>>(task)) {
      signalPull();
    }
  }

 private:
  // Shared ownership keeps the file scheduler alive as long as this one. It may be null, and file
  // children then signal nobody.
  TaskSchedulerPtr fileScheduler_;
};

}  // namespace

TaskSchedulerPtr NewFileUploadTaskScheduler(
    const base::Context& ctx, worker::TaskDaoPtr taskDao, worker::HistoryDaoPtr historyDao,
    std::shared_ptr<zel::Zel> zel, worker::UploadPolicyPtr policy,
    std::shared_ptr<singlefiletransfer::zel::upload::UploaderFactory> uFactory, int64_t workerCount,
    worker::BusPtr bus, SchedulerHooks hooks, worker::LiveTasksPtr live,
    worker::RowStatesPtr rows) {
  // Captures the shared pointers by value, since the pool calls this long after the factory has
  // returned. The workers get the same `rows` object that the pull rules consult.
  auto newWorker = [=](const base::Context& c, worker::TaskChanPtr chan) {
    return worker::NewFileUploadWorker(c, zel, taskDao, historyDao, std::move(chan), policy,
                                       uFactory, bus, live, rows);
  };
  return std::make_shared<BaseTaskScheduler>(
      ctx, newWorker, workerCount, listFileTasks(taskDao, model::ActionUpload), kFileStates,
      std::move(hooks), filePullRules(ctx, taskDao, rows));
}

TaskSchedulerPtr NewFileDownloadTaskScheduler(
    const base::Context& ctx, worker::TaskDaoPtr taskDao, worker::HistoryDaoPtr historyDao,
    std::shared_ptr<zel::Zel> zel, worker::DownloadPolicyPtr policy,
    std::shared_ptr<singlefiletransfer::zel::download::DownloaderFactory> dFactory,
    int64_t workerCount, worker::BusPtr bus, SchedulerHooks hooks, worker::LiveTasksPtr live,
    worker::RowStatesPtr rows) {
  auto newWorker = [=](const base::Context& c, worker::TaskChanPtr chan) {
    return worker::NewFileDownloadWorker(c, zel, taskDao, historyDao, std::move(chan), policy,
                                         dFactory, bus, live, rows);
  };
  // Differs from the upload scheduler in the action listed and the worker kind; the states and
  // pull rules are the same.
  return std::make_shared<BaseTaskScheduler>(
      ctx, newWorker, workerCount, listFileTasks(taskDao, model::ActionDownload), kFileStates,
      std::move(hooks), filePullRules(ctx, taskDao, rows));
}

TaskSchedulerPtr NewUploadScanTaskScheduler(const base::Context& ctx,
                                            TaskSchedulerPtr fileUploadTaskScheduler,
                                            worker::TaskDaoPtr taskDao,
                                            worker::UploadScanDaoPtr uploadScanTaskDao,
                                            std::shared_ptr<zel::Zel> zel,
                                            worker::UploadPolicyPtr policy, int64_t uploaderCount,
                                            worker::BusPtr bus, SchedulerHooks hooks) {
  // The workers announce children through the scheduler, which does not exist yet when the
  // worker maker is made; it is reached through this slot, filled right after.
  auto self = std::make_shared<std::weak_ptr<TaskScheduler>>();
  // The slot holds a weak pointer because the scheduler owns the pool that is given this maker; a
  // strong one would form a cycle and the destructor would never run. Once the scheduler is gone,
  // a push does nothing.
  auto newWorker = [=](const base::Context& c, worker::TaskChanPtr chan) {
    auto push = [self](const Task& t) {
      if (auto s = self->lock()) s->PushTask(t);
    };
    return worker::NewUploadScanWorker(c, zel, taskDao, uploadScanTaskDao, policy, std::move(chan),
                                       push, bus);
  };
  // The pool's starting limit is never below the minimum: a count of 2 gives 5, a count of 8 stays
  // 8. The slot is filled before the scheduler is returned, hence before Start can hand a worker
  // its first task.
  auto s = std::make_shared<ScanTaskScheduler<model::UploadScanTask>>(
      ctx, newWorker, std::max(uploaderCount, kMinScanWorkerCount),
      listScanTasks<model::UploadScanTask>(uploadScanTaskDao), std::move(fileUploadTaskScheduler),
      hooks);
  *self = s;
  return s;
}

TaskSchedulerPtr NewDownloadScanTaskScheduler(
    const base::Context& ctx, TaskSchedulerPtr fileDownloadScheduler, worker::TaskDaoPtr taskDao,
    worker::DownloadScanDaoPtr downloadScanTaskDao, worker::DownloadPolicyPtr policy,
    std::shared_ptr<zel::Zel> zel, int64_t routineCount, worker::BusPtr bus, SchedulerHooks hooks) {
  // Weak for the same reason as in the upload scan factory: the worker maker must not keep its own
  // scheduler alive.
  auto self = std::make_shared<std::weak_ptr<TaskScheduler>>();
  auto newWorker = [=](const base::Context& c, worker::TaskChanPtr chan) {
    auto push = [self](const Task& t) {
      if (auto s = self->lock()) s->PushTask(t);
    };
    return worker::NewDownloadScanWorker(c, zel, taskDao, downloadScanTaskDao, std::move(chan),
                                         policy, push, bus);
  };
  auto s = std::make_shared<ScanTaskScheduler<model::DownloadScanTask>>(
      ctx, newWorker, std::max(routineCount, kMinScanWorkerCount),
      listScanTasks<model::DownloadScanTask>(downloadScanTaskDao), std::move(fileDownloadScheduler),
      hooks);
  *self = s;
  return s;
}

}  // namespace datatransfer::taskmanager::taskscheduler
