// What differs between the upload and the download side of a user's task manager, as data:
// one record per direction, side by side, read by the one core both sides run
// (side_task_manager.h). Everything not in the record is the same for both directions.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error/error.h"
#include "base/log/logger.h"
#include "datatransfer/dao/scan_task_dao.h"
#include "datatransfer/model/scan_task.h"
#include "datatransfer/model/transfer_part.h"
#include "datatransfer/model/transfer_task.h"
#include "datatransfer/singlefiletransfer/zel/download/downloader.h"
#include "datatransfer/singlefiletransfer/zel/parttransfer/errors.h"
#include "datatransfer/singlefiletransfer/zel/upload/uploader.h"
#include "datatransfer/taskmanager/policy/policy.h"
#include "datatransfer/taskmanager/taskscheduler/schedulers.h"
#include "datatransfer/taskmanager/worker/scan_child.h"
#include "zel/errors.h"

namespace datatransfer::taskmanager {

// How long a failed upload waits before its next attempt.
inline constexpr std::chrono::seconds kUploadRetryDelay{10};
// A failed download waits this long times 2 to the power of its retried count.
inline constexpr std::chrono::seconds kDownloadRetryDelay{5};

constexpr std::chrono::seconds uploadRetryDelay(int64_t /*retried*/) { return kUploadRetryDelay; }
// 5 s, 10 s, 20 s...; the shift is bounded so that a huge retry budget cannot overflow.
constexpr std::chrono::seconds downloadRetryDelay(int64_t retried) {
  return kDownloadRetryDelay * (int64_t{1} << std::min<int64_t>(retried, 20));
}

// Named errors, compared by identity.
using ErrorList = std::span<const base::Error* const>;

// One direction's record. An empty log name: no such record is written.
struct Direction {
  // The side.
  model::TransferAction action;
  std::string_view folder;  // the side's database folder below the user's
  int64_t scanWorkers;      // the scan pool's size

  // Span names of the operations.
  std::string_view createSpan;
  std::string_view pauseSpan;
  std::string_view resumeSpan;
  std::string_view pauseAllSpan;
  std::string_view resumeAllSpan;

  // Log events of the operations (the default logger).
  std::string_view createFileFailed;     // planning or storing a file task
  std::string_view createScanFailed;     // storing a folder task
  std::string_view pauseAllStoreFailed;  // storing the pause of every row
  std::string_view cancelInfo;           // at level info on every single cancel

  // Orders of steps and what only one side does in the operations.
  bool createStampsAction;  // a file task gets the side's action before it is planned
  bool resumeRowFirst;      // single resume: the row before the paused-all file scheduler
  bool pauseAllOnce;        // pause-all returns at once when the side is paused already
  // The rows pause-all and resume-all store: every row of the side's store, or the action's.
  std::optional<model::TransferAction> allRowsAction;
  bool resumeAllResumesScans;   // resume-all also resumes the scan scheduler
  bool cancelMarksTreeRecords;  // a folder cancel marks the live records of its files Canceled
  bool cancelAllTakesFirst;     // cancel-all empties the processing map first, else on success
  bool stopEmptiesMap;          // StopProcessTask empties the processing map
  // A cancelled task's temporary file goes (single cancel, folder cancel, cancel-all).
  bool removesTempFiles;

  // The engine callbacks (the option's logger).
  std::string_view beginLog;  // info, with the record
  bool beginSetsProcessing;   // the record is Processing from the begin on
  bool beginPublishes;
  std::string_view createdLog;  // info, with the record
  // What an upload's create declared is stored with its IDs: whether the task made its cloud
  // file, the SHA-1 announced, and that no create is left unrecorded.
  bool createdStoresCreate;
  std::string_view createdFailed;  // warn, with the record
  bool createdFailedHasError;      // ... and the store's error
  bool partStoresRecord;           // a completed part puts the record in the map
  std::string_view partFailed;     // warn, with the error
  bool partFailedNamesTask;        // ... and the task ID; else the part number
  bool partPublishes;
  int64_t model::TransferPart::*speedSample;  // the value of a part's speed sample
  std::string_view completeLog;               // info, with the record
  bool completeStateFirst;                    // Completed is set before the end time
  std::string_view canceledLog;               // warn, with the error and the task ID

  // The retry decision.
  const base::Error* stopError;  // what a stop reads as
  bool rewritesStopErrors;       // a stop error (also of a part transfer) reads as stopError
  ErrorList replanAfter;         // planned again as a sequential upload, no attempt counted
  ErrorList startAnewAfter;      // the next attempt starts a new transfer: action ID and parts go
  ErrorList dropPartsAfter;      // the stored parts are not trusted: they go, the action ID stays
  // The next attempt reads the cloud file's record again before it plans the transfer.
  ErrorList refreshRecordAfter;
  std::string_view dropPartsFailed;  // warn; empty: the store's own record serves
  std::chrono::seconds (*retryDelay)(int64_t retried);
  // Failing for good after such an error leaves neither temporary file nor parts.
  bool (*cleanUpAfter)(const base::Error& err);
  bool failReasonInMemory;  // the record keeps the fail reason, not only the row
};

inline constexpr const base::Error* kUploadReplanAfter[] = {&zel::ErrParallelUploadNotSupported};
// An upload whose local file changed since it began, or whose parts the service finds are not
// the file its create declared, cannot be completed as it stands either.
inline constexpr const base::Error* kUploadStartAnewAfter[] = {
    &zel::ErrInvalidParameterPartInfoList, &singlefiletransfer::zel::parttransfer::ErrNoSuchUpload,
    &singlefiletransfer::zel::upload::ErrSha1NotMatch,
    &singlefiletransfer::zel::upload::ErrLocalFileChanged, &zel::ErrInvalidParameterNotMatch};
inline constexpr const base::Error* kDownloadDropPartsAfter[] = {
    &singlefiletransfer::zel::download::ErrCRCNotMatch};

// clang-format off
inline constexpr Direction kUploadDirection{
    .action                        = model::ActionUpload,
    .folder                        = "upload",
    .scanWorkers                   = 10,
    .createSpan                    = "CreateUploadTransferTask",
    .pauseSpan                     = "PauseUploadTransferTask",
    .resumeSpan                    = "ResumeUploadTask",
    .pauseAllSpan                  = "PauseAllUploadTask",
    .resumeAllSpan                 = "ResumeAllUploadTask",
    .createFileFailed              = "CreateUploadTransferTaskFailed",
    .createScanFailed              = "CreateUploadTransferTaskFailed",
    .pauseAllStoreFailed           = "ResumeAllTransferTaskFailed",
    .cancelInfo                    = "CreateUploadTransferTaskFailed",
    .createStampsAction            = true,
    .resumeRowFirst                = false,
    .pauseAllOnce                  = true,
    .allRowsAction                 = std::nullopt,
    .resumeAllResumesScans         = true,
    .cancelMarksTreeRecords        = false,
    .cancelAllTakesFirst           = false,
    .stopEmptiesMap                = false,
    .removesTempFiles              = false,
    .beginLog                      = "OnUploadBegin",
    .beginSetsProcessing           = false,
    .beginPublishes                = false,
    .createdLog                    = "OnUploadCreated",
    .createdStoresCreate           = true,
    .createdFailed                 = "UploadOnFileCreated",
    .createdFailedHasError         = false,
    .partStoresRecord              = true,
    .partFailed                    = "UploadOnPartCompleted",
    .partFailedNamesTask           = false,
    .partPublishes                 = false,
    .speedSample                   = &model::TransferPart::Size,
    .completeLog                   = "OnFileComplete",
    .completeStateFirst            = false,
    .canceledLog                   = "OnTaskCanceled",
    .stopError                     = &singlefiletransfer::zel::upload::ErrUploadStop,
    .rewritesStopErrors            = false,
    .replanAfter                   = kUploadReplanAfter,
    .startAnewAfter                = kUploadStartAnewAfter,
    .dropPartsAfter                = {},
    .refreshRecordAfter            = {},
    .dropPartsFailed               = "",
    .retryDelay                    = &uploadRetryDelay,
    .cleanUpAfter                  = nullptr,
    .failReasonInMemory            = false,
};

inline constexpr Direction kDownloadDirection{
    .action                        = model::ActionDownload,
    .folder                        = "download",
    .scanWorkers                   = 5,
    .createSpan                    = "CreateDownloadTransferTask",
    .pauseSpan                     = "PauseDownloadTransferTask",
    .resumeSpan                    = "ResumeDownloadTask",
    .pauseAllSpan                  = "PauseAllDownloadTask",
    .resumeAllSpan                 = "ResumeAllDownloadTask",
    .createFileFailed              = "CreatDownloadTransferTaskFailed",
    .createScanFailed              = "CreateDownloadTransferTaskFailed",
    .pauseAllStoreFailed           = "PauseAllTransferTaskFailed",
    .cancelInfo                    = "",
    .createStampsAction            = false,
    .resumeRowFirst                = true,
    .pauseAllOnce                  = false,
    .allRowsAction                 = model::ActionDownload,
    .resumeAllResumesScans         = false,
    .cancelMarksTreeRecords        = true,
    .cancelAllTakesFirst           = true,
    .stopEmptiesMap                = true,
    .removesTempFiles              = true,
    .beginLog                      = "",
    .beginSetsProcessing           = true,
    .beginPublishes                = true,
    .createdLog                    = "",
    .createdStoresCreate           = false,
    .createdFailed                 = "DownloadOnFileCreated",
    .createdFailedHasError         = true,
    .partStoresRecord              = false,
    .partFailed                    = "DownloadOnPartCompleted",
    .partFailedNamesTask           = true,
    .partPublishes                 = true,
    .speedSample                   = &model::TransferPart::Speed,
    .completeLog                   = "",
    .completeStateFirst            = true,
    .canceledLog                   = "",
    .stopError                     = &singlefiletransfer::zel::download::ErrDownloadStop,
    .rewritesStopErrors            = true,
    .replanAfter                   = {},
    .startAnewAfter                = {},
    .dropPartsAfter                = kDownloadDropPartsAfter,
    .refreshRecordAfter            = singlefiletransfer::zel::download::kWholeFileCheckErrors,
    .dropPartsFailed               = "DownloadDropPartsFailed",
    .retryDelay                    = &downloadRetryDelay,
    .cleanUpAfter                  = &singlefiletransfer::zel::download::CannotGoOn,
    .failReasonInMemory            = true,
};
// clang-format on

// The types and builders of each direction: its scan row, planning policy, engine callback
// record (whose begin hook is named after the direction), and how its scan store, transfer
// engine and two schedulers are made, and the scan row of a folder that a failed row stands
// for.
struct UploadSide {
  static constexpr const Direction& record = kUploadDirection;
  using ScanRow = model::UploadScanTask;
  using Policy = policy::FileUploadPolicy;
  using Callback = singlefiletransfer::zel::upload::UploadCallback;
  static constexpr auto beginHook = &Callback::OnUploadBegin;
  static constexpr auto newScanDao = &dao::NewUploadScanTaskDao;
  static constexpr auto scanRowOf = &worker::UploadScanRowOf;
  static constexpr auto newFileScheduler = &taskscheduler::NewFileUploadTaskScheduler;
  static auto newEngine(std::shared_ptr<singlefiletransfer::memorypool::MemoryPool> memPool,
                        std::shared_ptr<singlefiletransfer::connpool::HttpConn> conn,
                        std::shared_ptr<::zel::Zel> zel, Callback callback,
                        const base::Clock& clock) {
    return singlefiletransfer::zel::upload::NewUploaderFactory(
        std::move(memPool), std::move(conn), std::move(zel), std::move(callback), clock);
  }
  static taskscheduler::TaskSchedulerPtr newScanScheduler(
      const base::Context& ctx, taskscheduler::TaskSchedulerPtr files, worker::TaskDaoPtr taskDao,
      std::shared_ptr<dao::ScanTaskDao<ScanRow>> scanDao, std::shared_ptr<::zel::Zel> zel,
      std::shared_ptr<Policy> policy, int64_t count, worker::BusPtr bus,
      taskscheduler::SchedulerHooks hooks) {
    return taskscheduler::NewUploadScanTaskScheduler(
        ctx, std::move(files), std::move(taskDao), std::move(scanDao), std::move(zel),
        std::move(policy), count, std::move(bus), std::move(hooks));
  }
};

struct DownloadSide {
  static constexpr const Direction& record = kDownloadDirection;
  using ScanRow = model::DownloadScanTask;
  using Policy = policy::FileDownloadPolicy;
  using Callback = singlefiletransfer::zel::download::DownloadCallback;
  static constexpr auto beginHook = &Callback::OnDownloadBegin;
  static constexpr auto newScanDao = &dao::NewDownloadScanTaskDao;
  static constexpr auto scanRowOf = &worker::DownloadScanRowOf;
  static constexpr auto newFileScheduler = &taskscheduler::NewFileDownloadTaskScheduler;
  static auto newEngine(std::shared_ptr<singlefiletransfer::memorypool::MemoryPool> memPool,
                        std::shared_ptr<singlefiletransfer::connpool::HttpConn> conn,
                        std::shared_ptr<::zel::Zel> zel, Callback callback,
                        const base::Clock& /*clock*/) {
    return singlefiletransfer::zel::download::NewDownloaderFactory(
        std::move(memPool), std::move(conn), std::move(zel), std::move(callback));
  }
  static taskscheduler::TaskSchedulerPtr newScanScheduler(
      const base::Context& ctx, taskscheduler::TaskSchedulerPtr files, worker::TaskDaoPtr taskDao,
      std::shared_ptr<dao::ScanTaskDao<ScanRow>> scanDao, std::shared_ptr<::zel::Zel> zel,
      std::shared_ptr<Policy> policy, int64_t count, worker::BusPtr bus,
      taskscheduler::SchedulerHooks hooks) {
    return taskscheduler::NewDownloadScanTaskScheduler(
        ctx, std::move(files), std::move(taskDao), std::move(scanDao), std::move(policy),
        std::move(zel), count, std::move(bus), std::move(hooks));
  }
};

}  // namespace datatransfer::taskmanager
