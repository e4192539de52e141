#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>

#include "base/log/log.h"
#include "base/text/text.h"
#include "datatransfer/dao/file_transfer_task_dao.h"
#include "datatransfer/dao/history_dao.h"
#include "datatransfer/model/history_entry.h"
#include "datatransfer/singlefiletransfer/zel/download/downloader.h"
#include "datatransfer/singlefiletransfer/zel/upload/uploader.h"
#include "datatransfer/taskmanager/policy/policy.h"
#include "datatransfer/taskmanager/worker/workers.h"
#include "datatransfer/utils/utils.h"
#include "hosting-sdk/client/models.h"
#include "zel/zel.h"

namespace datatransfer::taskmanager::worker {
namespace {

namespace upload = singlefiletransfer::zel::upload;
namespace download = singlefiletransfer::zel::download;

TransferTaskPtr transferTaskOf(const Task& t) {
  auto* p = std::get_if<TransferTaskPtr>(&t);
  if (p == nullptr || *p == nullptr) throw std::logic_error("file worker: not a transfer task");
  return *p;
}

// Marks the row Processing unless it is paused. When no row changed, the row is read back and
// its paused flag copied, so that the transfer engine stops a paused task at once. Returns the
// error that ends the processing (the row cannot be read), and sets `final` to the error of
// the update.
base::Error markProcessing(const base::Context& ctx, dao::FileTransferTaskDao& taskDao,
                           model::TransferTask& task, base::Error& final) {
  // An upload row stored Completed holds a file that is in the cloud already: it is only
  // recorded, never marked to run again.
  if (task.GetState() == model::TaskStaCompleted) return {};
  task.SetState(model::TaskStateProcessing);
  dao::UpdateTaskOption update;
  update.SetState(model::TaskStateProcessing);
  update.AddCondition("paused", int64_t{0});
  base::Error err = taskDao.UpdateTask(ctx, task.TaskID, update);
  if (!err) return {};
  final = err;
  auto row = taskDao.GetTransferTask(ctx, task.TaskID);
  if (!row) return row.error();
  task.SetPaused(row->Paused);
  return {};
}

// A task that cannot be planned (a size no file of the service has) does not become plannable
// by trying again: its row is failed with the reason, and nothing is transferred.
base::Error failUnplannable(const base::Context& ctx, dao::FileTransferTaskDao& taskDao,
                            model::TransferTask& task, const base::Error& err) {
  task.State = model::TaskStateFail;
  task.FailReason = err.Text();
  task.Error = err;
  dao::UpdateTaskOption update;
  update.SetState(model::TaskStateFail);
  update.SetFailReason(task.FailReason);
  // A row that cannot be written is planned, and refused, again by a later pass.
  (void)taskDao.UpdateTask(ctx, task.TaskID, update);
  return err;
}

// Planning an upload that goes on may take parts from the service that the store lacks (the
// engine ended between the service storing a part and its row being written): their rows are
// stored, so that a run that ends before its next part still starts from what is known. A
// stored part planned to go again keeps its row: when the service holds other bytes under its
// number, that row is what tells a later run not to take the service's part. A new upload
// leaves the rows of the old one behind, and they go.
void followPlannedParts(const base::Context& ctx, dao::PartDao& parts,
                        const model::TransferTask& planned, const std::string& storedActionID,
                        const model::PartList& stored) {
  if (planned.ActionID != storedActionID || storedActionID.empty()) {
    for (const model::PartPtr& p : stored) {
      (void)parts.DeletePart(ctx, p);  // logged by the store; the row belongs to no upload
    }
    return;
  }
  std::set<int64_t> had;
  for (const model::PartPtr& p : stored) had.insert(p->PartNumber);
  for (const model::PartPtr& p : planned.CompletedPartList) {
    if (had.contains(p->PartNumber)) continue;
    p->ActionID = planned.ActionID;
    p->Action = model::ActionUpload;
    (void)parts.InsertPart(ctx, p);  // logged by the store; the service still holds the part
  }
}

// What a download checks its bytes against: the cloud file's size, CRC-64, content hash and
// revision, as far as the reply of a read of its record says them. A field the reply lacks (or
// gives as empty text) says nothing of the file.
struct cloudRecord {
  std::optional<int64_t> size;
  std::optional<std::string> crc64, contentHash, revisionID;
};

std::optional<std::string> said(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::optional<cloudRecord> readCloudRecord(const base::Context& ctx, const zel::Zel& zel,
                                           const model::TransferTask& task) {
  auto fill = [](const auto& r) -> std::optional<cloudRecord> {
    if (r.Err || !r.Body) return std::nullopt;
    cloudRecord record;
    record.size = r.Body->Size;
    record.crc64 = said(r.Body->Crc64Hash);
    record.contentHash = said(r.Body->ContentHash);
    return record;
  };
  if (task.DomainMode == model::DomainModeHosting) {
    // A hosting file has no revisions.
    return fill(zel.HostingGetFile(ctx, task.CloudDriveID, task.CloudShareID, task.CloudFileID,
                                   task.CloudRevisionID));
  }
  auto r = zel.GetFile(ctx, task.CloudDriveID, task.CloudShareID, task.CloudFileID,
                       task.CloudRevisionID);
  std::optional<cloudRecord> record = fill(r);
  if (record) record->revisionID = said(r.Body->RevisionId);
  return record;
}

// The content hash the download holds the file to: the file record's, else the folder
// listing's.
std::string& contentHashOf(model::TransferTask& task) {
  return task.CloudSha1.empty() ? task.LocalSha1 : task.CloudSha1;
}

// A download whose last attempt failed its whole-file check may have met a cloud file that
// changed after the task read its record, and no attempt against that record can succeed. The
// record is read again: a changed one (size, CRC-64, content hash, or the revision the task
// names) becomes the task's, as a new task would have it, and the file starts afresh with no
// part of the old content kept. Only what the reply says is compared and taken: a field it lacks
// keeps the task's value, so that a reply without a CRC-64 or a size never turns a check off. A
// record that is the same, or cannot be read, leaves the task as it was, to be tried by the usual
// rule.
void takeChangedCloudRecord(const base::Context& ctx, const zel::Zel& zel,
                            dao::FileTransferTaskDao& taskDao, dao::PartDao& parts,
                            model::TransferTask& task) {
  const bool checkFailed = std::any_of(
      std::begin(download::kWholeFileCheckErrors), std::end(download::kWholeFileCheckErrors),
      [&](const base::Error* e) { return task.RetryReason == e->Text(); });
  // A paused task is stopped before anything is fetched: its next run reads the record.
  if (!checkFailed || task.IsPaused()) return;
  const std::optional<cloudRecord> now = readCloudRecord(ctx, zel, task);
  if (!now) {
    base::log::Warnf("ReadCloudFileFailed", {base::log::String("TaskID", task.TaskID),
                                             base::log::String("FileID", task.CloudFileID)});
    return;
  }
  const bool sizeChanged = now->size && *now->size != task.Size;
  const bool crcChanged = now->crc64 && *now->crc64 != task.CloudCrc64;
  const bool hashChanged =
      now->contentHash && !base::text::EqualFold(*now->contentHash, contentHashOf(task));
  const bool revisionChanged =
      !task.CloudRevisionID.empty() && now->revisionID && *now->revisionID != task.CloudRevisionID;
  if (!sizeChanged && !crcChanged && !hashChanged && !revisionChanged) return;
  base::log::Infof(
      "CloudFileChanged",
      {base::log::String("TaskID", task.TaskID), base::log::String("FileID", task.CloudFileID),
       base::log::Int64("Size", task.Size),
       base::log::Int64("NewSize", now->size.value_or(task.Size)),
       base::log::String("Crc64", task.CloudCrc64),
       base::log::String("NewCrc64", now->crc64.value_or(task.CloudCrc64))});
  if (now->size) task.Size = task.CloudFileSize = *now->size;
  if (now->crc64) task.CloudCrc64 = *now->crc64;
  if (now->contentHash) {
    // The record's hash, as a task made from the record holds it; the listing's was of the old
    // content.
    task.CloudSha1 = *now->contentHash;
    task.LocalSha1.clear();
  }
  if (revisionChanged) task.CloudRevisionID = *now->revisionID;
  task.PartSize = 0;  // planned for the new size
  task.RetryReason.clear();
  // Afresh: no stored part, and no byte of the old content in the temporary file.
  for (const model::PartPtr& p : task.CompletedPartList) {
    if (p->ActionID.empty()) p->ActionID = task.ActionID;
    (void)parts.DeletePart(ctx, p);  // logged by the store; the bytes are read back anyway
  }
  task.CompletedPartList.clear();
  (void)::unlink(task.GetDownloadTempPath().c_str());  // a file that is not there is fine
  dao::UpdateTaskOption update;
  update.SetCloudFile({task.Size, task.CloudCrc64, task.CloudSha1, task.LocalSha1,
                       task.CloudRevisionID, task.PartSize});
  update.SetRetryReason("");
  // A row that cannot be written reads the record again at its next attempt.
  (void)taskDao.UpdateTask(ctx, task.TaskID, update);
}

// A finished upload goes into the history, then its row goes. When either cannot be written,
// the row is stored Completed with its cloud file, so that the next pass records it instead
// of uploading the file again; an entry already written is taken back, for that pass writes
// it. Gives the store's error.
base::Error recordFinished(const base::Context& ctx, dao::FileTransferTaskDao& taskDao,
                           dao::HistoryDao* historyDao, model::TransferTask& task) {
  // A row recorded by a later pass carries no times of its upload: it takes the time it is
  // recorded.
  if (task.EndTime.IsZero()) task.SetEndTime(model::Time::Now());
  if (task.StartTime.IsZero()) task.SetStartTime(task.EndTime);
  std::optional<uint32_t> entryID;
  base::Error err;
  if (historyDao) {
    auto entry = historyDao->InsertHistory(ctx, model::GetHistoryEntry(task));
    if (entry) {
      entryID = entry->ID;
    } else {
      err = entry.error();
    }
  }
  if (!err) err = taskDao.DeleteTransferTask(ctx, task);
  if (!err) return {};
  // Should the entry not go either, the next pass writes it a second time: a line too many
  // rather than a file sent twice.
  if (entryID) (void)historyDao->DeleteHistory(ctx, *entryID);
  dao::UpdateTaskOption finished;
  finished.SetState(model::TaskStaCompleted);
  finished.SetFileID(task.CloudFileID);
  finished.SetActionID(task.ActionID);
  // A row that cannot be written either is found complete in the cloud by a later pass.
  (void)taskDao.UpdateTask(ctx, task.TaskID, finished);
  return err;
}

// Lists the task as run by the engine for the time of the transfer.
struct LiveGuard {
  LiveGuard(const LiveTasksPtr& live, const TransferTaskPtr& task) : live(live), task(task) {
    if (live) live->Add(task);
  }
  ~LiveGuard() {
    if (live) live->Remove(task.get());
  }
  const LiveTasksPtr& live;
  const TransferTaskPtr& task;
};

// What both file workers do around the transfer: the span, the Processing mark (unless the
// row is paused), the stop checks, and the final error handed to processErrr on every way
// out. `transfer` runs the rest and gives the final error.
void runFileTask(
    Worker& self, const Task& t, std::string_view spanName, dao::FileTransferTaskDao& taskDao,
    const std::function<base::Error(const base::Context&, const TransferTaskPtr&)>& transfer) {
  if (IsAbsent(t)) return;
  const TransferTaskPtr task = transferTaskOf(t);
  utils::SpanScope span(self.Context(), spanName,
                        {{"TaskID", task->TaskID}, {"ParentTaskID", task->ParentTaskID}});
  if (self.IsStopped()) return;
  base::Error final;
  struct Reporter {
    Worker& self;
    base::Error& final;
    ~Reporter() { self.processErrr(final); }
  } reporter{self, final};
  if (base::Error err = markProcessing(span.Context(), taskDao, *task, final)) {
    final = err;
    return;
  }
  if (self.IsStopped()) return;
  final = transfer(span.Context(), task);
}

}  // namespace

WorkerPtr NewFileUploadWorker(const base::Context& ctx, std::shared_ptr<zel::Zel> zel,
                              TaskDaoPtr fileTaskDao, HistoryDaoPtr historyDao,
                              TaskChanPtr taskChan, UploadPolicyPtr policy,
                              std::shared_ptr<upload::UploaderFactory> uploaderFactory,
                              BusPtr eventBus, LiveTasksPtr live) {
  std::shared_ptr<dao::PartDao> parts =
      dao::NewPartDao(fileTaskDao->Db(), base::log::GetDefaultLogger(""));
  auto process = [fileTaskDao, parts, historyDao, policy, uploaderFactory, live](Worker& self,
                                                                                 const Task& t) {
    runFileTask(self, t, "FileUploadWorker.Process", *fileTaskDao,
                [&](const base::Context& c, const TransferTaskPtr& task) -> base::Error {
                  if (task->GetState() == model::TaskStaCompleted) {
                    return recordFinished(c, *fileTaskDao, historyDao.get(), *task);
                  }
                  const std::string storedActionID = task->ActionID;
                  const model::PartList stored = task->CompletedPartList;
                  if (base::Error err = policy->InitTransferTask(c, *task)) {
                    return failUnplannable(c, *fileTaskDao, *task, err);
                  }
                  followPlannedParts(c, *parts, *task, storedActionID, stored);
                  if (base::Error err = policy->ValidateTask(c, *task)) {
                    task->SetError(err);
                    return err;
                  }
                  auto log = self.Logger();
                  log->Infof("BeginToUpload", {base::log::String("TaskID", task->TaskID),
                                               base::log::String("LocalPath", task->LocalPath),
                                               base::log::String("FileID", task->CloudFileID),
                                               base::log::String("UploadID", task->ActionID)});
                  auto uploader = uploaderFactory->GetUploader(c, *task);
                  base::Error final;
                  {
                    LiveGuard held(live, task);
                    final = uploader ? uploader->Upload(c, *task) : base::NewError("no uploader");
                  }
                  if (!final) return recordFinished(c, *fileTaskDao, historyDao.get(), *task);
                  log->Warnf("UploadFailed",
                             {base::log::Error(final), base::log::String("TaskID", task->TaskID),
                              base::log::String("LocalPath", task->LocalPath),
                              base::log::String("FileID", task->CloudFileID),
                              base::log::String("UploadID", task->ActionID)});
                  // The task manager has decided between retry and failure already (a vanished
                  // upload is retried with a new one); the row is kept either way.
                  task->SetError(upload::StoredError(final));
                  return final;
                });
  };
  return std::make_shared<Worker>(ctx, std::move(zel), std::move(taskChan), std::move(process),
                                  std::move(eventBus), "uploadFileTask");
}

WorkerPtr NewFileDownloadWorker(const base::Context& ctx, std::shared_ptr<zel::Zel> zel,
                                TaskDaoPtr taskDao, HistoryDaoPtr historyDao, TaskChanPtr taskChan,
                                DownloadPolicyPtr policy,
                                std::shared_ptr<download::DownloaderFactory> downloaderFactory,
                                BusPtr eventBus, LiveTasksPtr live) {
  std::shared_ptr<dao::PartDao> parts =
      dao::NewPartDao(taskDao->Db(), base::log::GetDefaultLogger(""));
  auto process = [taskDao, parts, historyDao, policy, downloaderFactory, live](Worker& self,
                                                                               const Task& t) {
    runFileTask(
        self, t, "FileDownloadWorker.Process", *taskDao,
        [&](const base::Context& c, const TransferTaskPtr& task) -> base::Error {
          takeChangedCloudRecord(c, *self.Zel(), *taskDao, *parts, *task);
          if (base::Error err = policy->InitTransferTask(c, *task)) {
            return failUnplannable(c, *taskDao, *task, err);
          }
          auto downloader = downloaderFactory->GetDownloader(c);
          base::Error final;
          {
            LiveGuard held(live, task);
            final = downloader ? downloader->Download(c, *task) : base::NewError("no downloader");
          }
          if (final) return final;
          auto log = self.Logger();
          if (base::Error err = taskDao->DeleteTransferTask(c, *task)) {
            log->Warnf("DeleteTaskFailed", {base::log::String("DownloadTask", task->TaskID)});
            return err;
          }
          if (historyDao) {
            auto entry = historyDao->InsertHistory(c, model::GetHistoryEntry(*task));
            if (!entry) {
              log->Warnf("InsetHistoryFailed",
                         {base::log::String("DownloadTask", task->TaskID),
                          base::log::String("HistoryEntry", task->LocalPath)});
              return entry.error();
            }
          }
          return {};
        });
  };
  return std::make_shared<Worker>(ctx, std::move(zel), std::move(taskChan), std::move(process),
                                  std::move(eventBus), "downloadFileTask");
}

}  // namespace datatransfer::taskmanager::worker
