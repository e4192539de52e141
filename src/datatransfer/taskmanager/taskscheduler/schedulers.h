// The four schedulers of a user: file upload, file download, upload scan and download scan.
// They share the pull machinery (task_scheduler.h) and differ in the rows they list, the worker
// kind of their pool and, for the scan schedulers, where a pushed child is signalled.
#pragma once

#include <memory>

#include "base/context/context.h"
#include "datatransfer/taskmanager/taskscheduler/task_scheduler.h"
#include "datatransfer/taskmanager/worker/workers.h"

namespace datatransfer::taskmanager::taskscheduler {

// The scan pools hold at least this many workers.
inline constexpr int64_t kMinScanWorkerCount = 5;

TaskSchedulerPtr NewFileUploadTaskScheduler(
    const base::Context& ctx, worker::TaskDaoPtr taskDao, worker::HistoryDaoPtr historyDao,
    std::shared_ptr<zel::Zel> zel, worker::UploadPolicyPtr policy,
    std::shared_ptr<singlefiletransfer::zel::upload::UploaderFactory> uFactory, int64_t workerCount,
    worker::BusPtr bus, SchedulerHooks hooks, worker::LiveTasksPtr live, worker::RowStatesPtr rows);

TaskSchedulerPtr NewFileDownloadTaskScheduler(
    const base::Context& ctx, worker::TaskDaoPtr taskDao, worker::HistoryDaoPtr historyDao,
    std::shared_ptr<zel::Zel> zel, worker::DownloadPolicyPtr policy,
    std::shared_ptr<singlefiletransfer::zel::download::DownloaderFactory> dFactory,
    int64_t workerCount, worker::BusPtr bus, SchedulerHooks hooks, worker::LiveTasksPtr live,
    worker::RowStatesPtr rows);

// PushTask of a TransferTask signals `fileUploadTaskScheduler`; of an UploadScanTask, its own
// pull; anything else does nothing.
TaskSchedulerPtr NewUploadScanTaskScheduler(const base::Context& ctx,
                                            TaskSchedulerPtr fileUploadTaskScheduler,
                                            worker::TaskDaoPtr taskDao,
                                            worker::UploadScanDaoPtr uploadScanTaskDao,
                                            std::shared_ptr<zel::Zel> zel,
                                            worker::UploadPolicyPtr policy, int64_t uploaderCount,
                                            worker::BusPtr bus, SchedulerHooks hooks = {});

TaskSchedulerPtr NewDownloadScanTaskScheduler(const base::Context& ctx,
                                              TaskSchedulerPtr fileDownloadScheduler,
                                              worker::TaskDaoPtr taskDao,
                                              worker::DownloadScanDaoPtr downloadScanTaskDao,
                                              worker::DownloadPolicyPtr policy,
                                              std::shared_ptr<zel::Zel> zel, int64_t routineCount,
                                              worker::BusPtr bus, SchedulerHooks hooks = {});

}  // namespace datatransfer::taskmanager::taskscheduler
