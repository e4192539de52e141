// The four kinds of worker: file upload, file download, upload folder scan and download folder
// scan. Each is a Worker (worker.h) made with the processing of its kind.
#pragma once

#include <functional>
#include <memory>

#include "base/context/context.h"
#include "datatransfer/taskmanager/worker/task.h"
#include "datatransfer/taskmanager/worker/worker.h"

namespace datatransfer::dao {
class FileTransferTaskDao;
class HistoryDao;
template <class Row>
class ScanTaskDao;
}  // namespace datatransfer::dao
namespace datatransfer::singlefiletransfer::zel::upload {
class UploaderFactory;
}
namespace datatransfer::singlefiletransfer::zel::download {
struct DownloaderFactory;
}
namespace datatransfer::taskmanager::policy {
class FileUploadPolicy;
class FileDownloadPolicy;
}  // namespace datatransfer::taskmanager::policy

namespace datatransfer::taskmanager::worker {

class RowStates;
using RowStatesPtr = std::shared_ptr<RowStates>;
using TaskDaoPtr = std::shared_ptr<dao::FileTransferTaskDao>;
using HistoryDaoPtr = std::shared_ptr<dao::HistoryDao>;
using UploadScanDaoPtr = std::shared_ptr<dao::ScanTaskDao<model::UploadScanTask>>;
using DownloadScanDaoPtr = std::shared_ptr<dao::ScanTaskDao<model::DownloadScanTask>>;
using UploadPolicyPtr = std::shared_ptr<policy::FileUploadPolicy>;
using DownloadPolicyPtr = std::shared_ptr<policy::FileDownloadPolicy>;
using BusPtr = std::shared_ptr<platform::eventbus::EventBus>;
// Announces a new child row to the scan scheduler.
using ProcessSubTaskFunc = std::function<void(const Task& task)>;

// Runs upload tasks: marks the row Processing unless it is paused, plans and checks the task,
// uploads it, and after a success records it: the row is kept Completed, the history row is
// written, then the task row is deleted. What a row is (finished, refused, a stand-in) and what
// the store refused of it come from `rows`.
WorkerPtr NewFileUploadWorker(
    const base::Context& ctx, std::shared_ptr<zel::Zel> zel, TaskDaoPtr fileTaskDao,
    HistoryDaoPtr historyDao, TaskChanPtr taskChan, UploadPolicyPtr policy,
    std::shared_ptr<singlefiletransfer::zel::upload::UploaderFactory> uploaderFactory,
    BusPtr eventBus, LiveTasksPtr live, RowStatesPtr rows);

// Runs download tasks the same way, and records a finished one as an upload is recorded.
WorkerPtr NewFileDownloadWorker(
    const base::Context& ctx, std::shared_ptr<zel::Zel> zel, TaskDaoPtr taskDao,
    HistoryDaoPtr historyDao, TaskChanPtr taskChan, DownloadPolicyPtr policy,
    std::shared_ptr<singlefiletransfer::zel::download::DownloaderFactory> downloaderFactory,
    BusPtr eventBus, LiveTasksPtr live, RowStatesPtr rows);

// Expands one local folder by one level: makes the cloud folder, stores a scan row for each
// subfolder and a planned file task for each file. Symbolic links are skipped; a shortcut file
// is followed only to a target inside the folder being scanned.
WorkerPtr NewUploadScanWorker(const base::Context& ctx, std::shared_ptr<zel::Zel> zel,
                              TaskDaoPtr fileTaskDao, UploadScanDaoPtr scanTaskDao,
                              UploadPolicyPtr policy, TaskChanPtr taskChan,
                              ProcessSubTaskFunc processSubTask, BusPtr eventBus);

// A folder listing that does not move on: the service gave a marker seen before, or a page
// that brought nothing new with a marker for another.
inline const base::Error ErrFolderListingLoop = base::NewError("ErrFolderListingLoop");

// Expands one cloud folder by one level: makes the local folder, lists the cloud folder 100
// items a page and stores a scan row for each subfolder and a planned file task for each
// file. A cloud name that cannot be one local path element is refused, and no two children of
// the folder get one local path.
WorkerPtr NewDownloadScanWorker(const base::Context& ctx, std::shared_ptr<zel::Zel> zel,
                                TaskDaoPtr fileDownloadTaskDao, DownloadScanDaoPtr scanTaskDao,
                                TaskChanPtr taskChan, DownloadPolicyPtr policy,
                                ProcessSubTaskFunc processSubTask, BusPtr eventBus);

}  // namespace datatransfer::taskmanager::worker
