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
#include "datatransfer/singlefiletransfer/zel/download/local_file.h"
#include "datatransfer/singlefiletransfer/zel/upload/uploader.h"
#include "datatransfer/taskmanager/policy/policy.h"
#include "datatransfer/taskmanager/worker/row_states.h"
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

// Marks the row Processing unless it is paused, with whatever the store refused of the row
// before. Nothing of an attempt is begun on a mark the store has not taken: an attempt that ran
// could create its cloud file or write its bytes with nothing stored to say so, and a run after
// a restart would do it all again. So the mark is written, not held: refused, it ends the
// processing with the store's error, and the row waits before the next pass tries it again.
// When no row changed because the row is paused (or gone), the row is read back and its paused
// flag copied, so that the transfer engine stops a paused task at once; `final` is then set to
// the error of the update. Returns the error that ends the processing. `refusal`: the row was a
// refused child that may go now; it no longer carries the refusal, and the update stores what
// its entry is now (RowStates::Recheck).
base::Error markProcessing(const base::Context& ctx, dao::FileTransferTaskDao& taskDao,
                           RowStates& rows, model::TransferTask& task,
                           const std::optional<dao::UpdateTaskOption>& refusal,
                           base::Error& final) {
  task.SetState(model::TaskStateProcessing);
  dao::UpdateTaskOption update = refusal.value_or(dao::UpdateTaskOption{});
  update.SetState(model::TaskStateProcessing);
  if (refusal) {
    task.FailReason.clear();
    update.SetFailReason("");
  }
  update.AddCondition("paused", int64_t{0});
  base::Error err = rows.TryWrite(ctx, taskDao, task.TaskID, update);
  if (!err) return {};
  if (!base::Is(err, dao::ErrorTaskNotFound)) {
    rows.HoldOff(task.TaskID);
    return err;
  }
  final = err;
  auto row = taskDao.GetTransferTask(ctx, task.TaskID);
  if (!row) return row.error();
  task.SetPaused(row->Paused);
  return {};
}

// Fails the row for good with `reason`; a row that cannot be written is held failed, so that
// no pass runs it again.
base::Error failRow(const base::Context& ctx, dao::FileTransferTaskDao& taskDao, RowStates& rows,
                    model::TransferTask& task, const base::Error& reason) {
  task.SetState(model::TaskStateFail);
  task.FailReason = reason.Text();
  task.SetError(reason);
  dao::UpdateTaskOption update;
  update.SetState(model::TaskStateFail);
  update.SetFailReason(task.FailReason);
  (void)rows.Write(ctx, taskDao, task.TaskID, update);
  return reason;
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

// What a row held of its upload when its attempt was taken up.
struct heldUpload {
  std::string actionID, fileID;
  bool created = false;
  model::LocalFileVersion version;
  int64_t cloudFileSize = 0;

  static heldUpload Of(const model::TransferTask& t) {
    return {t.ActionID, t.CloudFileID, t.CloudFileCreated, t.Version(), t.CloudFileSize};
  }
};

// What planning an attempt changed of the row's upload is stored in one write: an upload it
// dropped (the local file is another version now, or the service no longer knows the upload), a
// cloud file it let go, and the version of the local file the attempt takes. So no later
// attempt goes on with an upload made of the earlier content: until the write is stored the row
// holds the earlier upload with the earlier version, which the next plan finds changed again.
// A row whose create may have made a file keeps the version that create was made of, which its
// look goes by; the create's own record replaces it. Held when the store refuses it.
void followPlannedUpload(const base::Context& ctx, dao::FileTransferTaskDao& taskDao,
                         RowStates& rows, const model::TransferTask& planned,
                         const heldUpload& held) {
  dao::UpdateTaskOption update;
  if (planned.ActionID.empty() && !held.actionID.empty()) update.SetActionID("");
  if (planned.CloudFileID != held.fileID || planned.CloudFileCreated != held.created) {
    update.SetFileID(planned.CloudFileID);
    update.SetCloudFileCreated(planned.CloudFileCreated);
  }
  if (!planned.UnrecordedCreate &&
      (planned.Version() != held.version || planned.CloudFileSize != held.cloudFileSize)) {
    update.SetLocalVersion(planned);
  }
  if (!update.HasValues()) return;
  (void)rows.Write(ctx, taskDao, planned.TaskID, update);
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
                            dao::FileTransferTaskDao& taskDao, RowStates& rows, dao::PartDao& parts,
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
  // Relative to its folder, as the downloader removes it; a file that is not there is fine.
  (void)download::removeTempFileBeneath(task.LocalRoot(), task.GetDownloadTempPath());
  dao::UpdateTaskOption update;
  update.SetCloudFile({task.Size, task.CloudCrc64, task.CloudSha1, task.LocalSha1,
                       task.CloudRevisionID, task.PartSize});
  update.SetRetryReason("");
  // Held when the store refuses it: the next attempt goes on with the record taken.
  (void)rows.Write(ctx, taskDao, task.TaskID, update);
}

// The messages a side logs when a finished transfer's record fails; empty: none.
struct RecordLogs {
  std::string_view insertFailed;
  std::string_view deleteFailed;
};

// A finished transfer is recorded in three steps: its row is kept Completed with what its
// record needs (the cloud file and its name, whether it was a rapid upload, the final local
// path, its times), its history entry goes in,
// and its row goes. Each step waits for the one before it to be stored: the history entry
// follows the stored Completed row, so that a run that ends anywhere leaves either an unfinished
// row without an entry or a finished row that the next run records, never an entry whose row
// runs again. A row that is taken up Completed (stored, or held because the store refused it)
// gets the steps again: its file is never transferred again, its Completed is written once more
// until it is stored, and an entry already written for it is not written twice. A step the
// store refuses waits (row_states.h) and is tried again at the next pass after the wait, with
// the entry made from the finished transfer. Gives the store's error.
base::Error recordFinished(const base::Context& ctx, Worker& self,
                           dao::FileTransferTaskDao& taskDao, dao::HistoryDao* historyDao,
                           RowStates& rows, model::TransferTask& task, bool takenUpFinished,
                           const RecordLogs& logs) {
  // A row kept by an earlier engine that stored no times takes the time it is recorded.
  if (task.EndTime.IsZero()) task.SetEndTime(model::Time::Now());
  if (task.StartTime.IsZero()) task.SetStartTime(task.EndTime);
  std::optional<model::HistoryEntry> held;
  if (takenUpFinished) held = rows.HeldEntry(task.TaskID);
  const model::HistoryEntry entry = held ? *held : model::GetHistoryEntry(task);
  auto waitForStore = [&](const base::Error& err) {
    if (!base::Is(err, dao::ErrorTaskNotFound)) rows.HoldRecord(task.TaskID, entry);
    return err;
  };
  task.SetState(model::TaskStaCompleted);
  dao::UpdateTaskOption finished;
  finished.SetState(model::TaskStaCompleted);
  // Whatever flag a late pause set: a finished row is only recorded.
  finished.SetIsPaused(false);
  finished.SetFileID(task.CloudFileID);
  finished.SetActionID(task.ActionID);
  // The entry that a later run writes from the row is then the one this run would write.
  finished.SetCloudFileName(task.CloudFileName);
  finished.SetRapidUpload(task.RapidUpload);
  finished.SetLocalPath(task.LocalPath);
  finished.SetStartTime(task.StartTime);
  finished.SetEndTime(task.EndTime);
  // Held when the store refuses it, so that the row stays finished while the engine runs.
  if (base::Error err = rows.Write(ctx, taskDao, task.TaskID, finished)) return waitForStore(err);
  auto log = [&](std::string_view message, std::vector<base::log::Field> fields) {
    if (!message.empty()) self.Logger()->Warnf(base::log::Msg(message), std::move(fields));
  };
  if (historyDao) {
    bool written = false;
    if (takenUpFinished) {
      auto found = historyDao->HasHistory(ctx, entry);
      if (!found) return waitForStore(found.error());
      written = *found;
    }
    if (!written) {
      if (auto stored = historyDao->InsertHistory(ctx, entry); !stored) {
        log(logs.insertFailed, {base::log::String("DownloadTask", task.TaskID),
                                base::log::String("HistoryEntry", task.LocalPath)});
        return waitForStore(stored.error());
      }
    }
  }
  if (base::Error err = taskDao.DeleteTransferTask(ctx, task)) {
    log(logs.deleteFailed, {base::log::String("DownloadTask", task.TaskID)});
    return waitForStore(err);
  }
  rows.Forget(task.TaskID);
  return {};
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

// What both file workers do around the transfer: the span, what the row is (a finished one is
// only recorded, a refused child runs only when what refused it holds no longer, a stand-in
// has its folder scanned again), the Processing mark (unless the row is paused), the stop checks,
// the record of a finished transfer, and the final error handed to processErrr on every way out.
// `transfer` runs the rest and gives the final error; none means the transfer finished.
void runFileTask(
    Worker& self, const Task& t, std::string_view spanName, dao::FileTransferTaskDao& taskDao,
    dao::HistoryDao* historyDao, RowStates& rows, const RecordLogs& logs,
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
  const base::Context& c = span.Context();
  task->Begun = task->GetState() == model::TaskStateProcessing ||
                !task->CompletedPartList.empty() || !task->RenamedPath.empty();
  rows.Overlay(*task);
  std::optional<dao::UpdateTaskOption> refusal;  // set: a refused child that may go now
  switch (RowStates::KindOf(*task)) {
    case RowKind::Finished:
      final = recordFinished(c, self, taskDao, historyDao, rows, *task, true, logs);
      return;
    case RowKind::Failed:
      return;  // failed for good meanwhile
    case RowKind::Refused: {
      dao::UpdateTaskOption entry;
      if (base::Error still = RowStates::Recheck(*task, entry)) {
        final = failRow(c, taskDao, rows, *task, still);
        return;
      }
      refusal = std::move(entry);
      break;
    }
    case RowKind::FolderStandIn:
      if (base::Error err = rows.ReopenFolder(c, *task)) {
        final = failRow(c, taskDao, rows, *task, base::NewError(task->FailReason));
      }
      return;
    case RowKind::Transfer:
      break;
  }
  if (base::Error err = markProcessing(c, taskDao, rows, *task, refusal, final)) {
    final = err;
    return;
  }
  if (self.IsStopped()) return;
  final = transfer(c, task);
  if (!final) final = recordFinished(c, self, taskDao, historyDao, rows, *task, false, logs);
}

}  // namespace

WorkerPtr NewFileUploadWorker(const base::Context& ctx, std::shared_ptr<zel::Zel> zel,
                              TaskDaoPtr fileTaskDao, HistoryDaoPtr historyDao,
                              TaskChanPtr taskChan, UploadPolicyPtr policy,
                              std::shared_ptr<upload::UploaderFactory> uploaderFactory,
                              BusPtr eventBus, LiveTasksPtr live, RowStatesPtr rows) {
  std::shared_ptr<dao::PartDao> parts =
      dao::NewPartDao(fileTaskDao->Db(), base::log::GetDefaultLogger(""));
  auto process = [fileTaskDao, parts, historyDao, policy, uploaderFactory, live, rows](
                     Worker& self, const Task& t) {
    runFileTask(self, t, "FileUploadWorker.Process", *fileTaskDao, historyDao.get(), *rows, {},
                [&](const base::Context& c, const TransferTaskPtr& task) -> base::Error {
                  const heldUpload held = heldUpload::Of(*task);
                  const model::PartList stored = task->CompletedPartList;
                  if (base::Error err = policy->InitUploadAttempt(c, *task)) {
                    return failRow(c, *fileTaskDao, *rows, *task, err);
                  }
                  followPlannedParts(c, *parts, *task, held.actionID, stored);
                  followPlannedUpload(c, *fileTaskDao, *rows, *task, held);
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
                  if (!final) return {};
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
                                BusPtr eventBus, LiveTasksPtr live, RowStatesPtr rows) {
  std::shared_ptr<dao::PartDao> parts =
      dao::NewPartDao(taskDao->Db(), base::log::GetDefaultLogger(""));
  static constexpr RecordLogs kLogs{.insertFailed = "InsetHistoryFailed",
                                    .deleteFailed = "DeleteTaskFailed"};
  auto process = [taskDao, parts, historyDao, policy, downloaderFactory, live, rows](
                     Worker& self, const Task& t) {
    runFileTask(self, t, "FileDownloadWorker.Process", *taskDao, historyDao.get(), *rows, kLogs,
                [&](const base::Context& c, const TransferTaskPtr& task) -> base::Error {
                  takeChangedCloudRecord(c, *self.Zel(), *taskDao, *rows, *parts, *task);
                  if (base::Error err = policy->InitTransferTask(c, *task)) {
                    return failRow(c, *taskDao, *rows, *task, err);
                  }
                  auto downloader = downloaderFactory->GetDownloader(c);
                  LiveGuard held(live, task);
                  return downloader ? downloader->Download(c, *task)
                                    : base::NewError("no downloader");
                });
  };
  return std::make_shared<Worker>(ctx, std::move(zel), std::move(taskChan), std::move(process),
                                  std::move(eventBus), "downloadFileTask");
}

}  // namespace datatransfer::taskmanager::worker
