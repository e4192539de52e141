#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error/system_error.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "datatransfer/dao/file_transfer_task_dao.h"
#include "datatransfer/dao/scan_task_dao.h"
#include "datatransfer/taskmanager/policy/policy.h"
#include "datatransfer/taskmanager/util/util.h"
#include "datatransfer/taskmanager/worker/scan_child.h"
#include "datatransfer/taskmanager/worker/workers.h"
#include "datatransfer/utils/utils.h"
#include "zel/zel.h"

namespace datatransfer::taskmanager::worker {
namespace {

// The names in the folder open as `folder` (at `dir`), sorted; the error of reading it.
std::pair<std::vector<std::string>, base::Error> readDirNames(int folder, const std::string& dir) {
  std::vector<std::string> names;
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (d == nullptr) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    return {names, base::NewSystemError("open", dir, e)};
  }
  base::Error err;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) err = base::NewSystemError("readdirent", dir, errno);
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return {std::move(names), err};
}

// The failure to open the folder of `row`, `err`, told by what stands at its path when that is
// there and not a folder. The folder the user chose is opened as the path names it (a link to a
// folder is followed), so what the path leads to is told; a folder below it is reached without
// following a link, and its walk tells already what stood on the way.
base::Error whatStandsThere(const model::UploadScanTask& row, const base::Error& err) {
  const auto* e = base::As<base::SystemError>(err);
  if (row.LocalRoot() != row.LocalPath || e == nullptr || e->Code() != std::errc::not_a_directory) {
    return err;
  }
  struct stat st {};
  if (::stat(row.LocalPath.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return err;
  return base::MakeError<base::fs::StepError>(row.LocalPath, st.st_mode & S_IFMT);
}

// Whether the scan of `row` leaves its folder out for `err`, the failure to open or read it:
// when the folder itself is a symbolic link now, as its parent's scan leaves a link out, and
// when it (or a folder above it) is gone, as an entry gone since its folder was listed.
bool leftOut(const model::UploadScanTask& row, const base::Error& err) {
  if (const base::fs::StepError* step = base::As<base::fs::StepError>(err)) {
    return S_ISLNK(step->Mode()) && step->Path() == row.LocalPath;
  }
  return base::IsNotExist(err);
}

// What a folder that its scan cannot open or read is refused for: what stands on the way when
// it is not a folder (ErrLocalFileNotRegular), else the system's reason, as for an entry that
// cannot be looked at.
base::Error refusalOf(const base::Error& err) {
  if (base::Is(err, base::fs::ErrLocalFileNotRegular)) return err;
  return base::WithText(ErrLocalEntryUnreadable,
                        ErrLocalEntryUnreadable.Text() + ": " + err.Text());
}

// File children stored per transaction.
constexpr size_t kInsertBatch = 500;

// A child row (scan row or file task) of `parent` for the entry at `path`: it goes into the
// folder just made and carries the top-level task's ID and the parent's settings.
template <class Child>
std::shared_ptr<Child> childOf(const model::UploadScanTask& parent, const std::string& path) {
  auto c = std::make_shared<Child>();
  c->CloudDriveID = parent.CloudDriveID;
  c->CloudShareID = parent.CloudShareID;
  c->CloudParentFileID = parent.CloudFileID;
  c->LocalPath = path;
  InheritFromScan(*c, parent);
  c->IgnoreRapidUpload = parent.IgnoreRapidUpload;
  return c;
}

}  // namespace

WorkerPtr NewUploadScanWorker(const base::Context& ctx, std::shared_ptr<zel::Zel> zel,
                              TaskDaoPtr fileTaskDao, UploadScanDaoPtr scanTaskDao,
                              UploadPolicyPtr policy, TaskChanPtr taskChan,
                              ProcessSubTaskFunc processSubTask, BusPtr eventBus) {
  auto process = [fileTaskDao, scanTaskDao, policy, processSubTask](Worker& self, const Task& t) {
    auto* p = std::get_if<UploadScanTaskPtr>(&t);
    if (p == nullptr || *p == nullptr) throw std::logic_error("upload scan: not a scan row");
    const UploadScanTaskPtr row = *p;
    row->TaskID = row->GetTaskID();
    utils::SpanScope span(self.Context(), "UploadScanWorker.Process",
                          {{"TaskID", row->TaskID}, {"ParentTaskID", row->ParentTaskID}});
    const base::Context& c = span.Context();
    const auto& z = *self.Zel();

    // The folder is reached from the one the user chose without following a link, and each
    // entry is looked at in the folder so reached. It is read before the cloud folder is made,
    // so that a folder the scan cannot take leaves nothing in the cloud.
    const std::string root = row->LocalRoot();
    auto folder = base::fs::OpenFolderBeneath(root, row->LocalPath);
    auto [names, readErr] =
        folder ? readDirNames(folder->Get(), row->LocalPath)
               : std::pair{std::vector<std::string>{}, whatStandsThere(*row, folder.error())};
    if (readErr) {
      base::log::Errorf("ReadDirError", {base::log::NamedError("Error", readErr)});
      self.processErrr(readErr);
      if (!leftOut(*row, readErr)) {
        // The folder itself, refused in its parent's cloud folder as an entry its parent's
        // scan cannot take. It stands for the folder: made runnable again, its scan row is made
        // anew from what it holds (UploadScanRowOf), and the folder is scanned again.
        auto failed = childOf<model::TransferTask>(*row, row->LocalPath);
        failed->CloudParentFileID = row->CloudParentFileID;
        failed->CloudFileName = row->CloudFileName;
        failed->IsDir = true;
        failed->LocalModifyAt = row->LocalModifyAt;
        failed->Action = model::ActionUpload;
        base::Error err =
            RecordFailedChild(self, c, *fileTaskDao, *failed, refusalOf(readErr), false);
        // Until the refusal is stored, the row stays for a later pass to record it.
        if (err && !base::Is(err, dao::ErrorTaskAlreadyExisted)) return;
      }
      (void)scanTaskDao->DeleteScanTask(c, *row);  // a row left behind is looked at again
      return;
    }

    const std::string folderName = row->GetFileName();
    zel::TextResult made = row->DomainMode == model::DomainModeHosting
                               ? z.HostingMkdir(c, row->CloudDriveID, row->CloudShareID,
                                                row->CloudParentFileID, folderName)
                               : z.Mkdir(c, row->CloudDriveID, row->CloudShareID,
                                         row->CloudParentFileID, folderName, row->CheckNameMode);
    if (made.Err) {
      row->Error = made.Err.Text();
      dao::UpdateTaskOption update;
      update.SetError(row->Error);
      (void)scanTaskDao->UpdateTask(c, row->TaskID, update);  // the row is tried again anyway
      self.processErrr(made.Err);
      return;
    }
    row->CloudFileID = made.Value;
    row->State = model::TaskStateProcessing;
    {
      dao::UpdateTaskOption update;
      update.SetFileID(row->CloudFileID);
      update.SetState(model::TaskStateProcessing);
      (void)scanTaskDao->UpdateTask(c, row->TaskID, update);  // only marks progress
    }
    if (self.IsStopped()) return;

    // A child that could not be stored keeps the row for a later pass, which stores what is
    // missing; children stored before are recognised by their task IDs.
    bool keepRow = false;
    // File children are stored in batches, one transaction each; false when the worker was
    // stopped meanwhile.
    std::vector<TransferTaskPtr> batch;
    auto flush = [&]() -> bool {
      if (batch.empty()) return !self.IsStopped();
      std::vector<model::TransferTask*> raw;
      for (auto& f : batch) raw.push_back(f.get());
      const auto results = fileTaskDao->InsertTransferTasks(c, raw);
      for (size_t i = 0; i < batch.size(); ++i) {
        if (results[i]) {
          if (!base::Is(results[i], dao::ErrorTaskAlreadyExisted)) keepRow = true;
          continue;
        }
        processSubTask(batch[i]);
      }
      batch.clear();
      return !self.IsStopped();
    };
    // A failed child that could not be stored is recorded by a later pass.
    auto keepFailed = [&keepRow](const base::Error& err) {
      if (err && !base::Is(err, dao::ErrorTaskAlreadyExisted)) keepRow = true;
    };
    for (const std::string& name : names) {
      const UploadEntry entry = ExamineUploadEntry(folder->Get(), root, row->LocalPath, name);
      switch (entry.kind) {
        case UploadEntry::Kind::Gone:
        case UploadEntry::Kind::Link:
          continue;
        case UploadEntry::Kind::Skipped:
          base::log::Errorf("ReadDirError",
                            {base::log::Error(entry.why),
                             base::log::String("file_path", util::JoinPath(row->LocalPath, name))});
          continue;
        case UploadEntry::Kind::Refused: {
          // A child the scan cannot take is stored as a failed task of the folder with the
          // reason.
          auto failed = childOf<model::TransferTask>(*row, entry.path);
          failed->IsDir = entry.isDir;
          failed->Size = entry.size;
          failed->LocalModifyAt = entry.modifyAt;
          failed->Action = model::ActionUpload;
          keepFailed(RecordFailedChild(self, c, *fileTaskDao, *failed, entry.why, false));
          continue;
        }
        case UploadEntry::Kind::Folder: {
          auto sub = childOf<model::UploadScanTask>(*row, entry.path);
          if (base::Error err = scanTaskDao->InsertScanTask(c, *sub)) {
            if (!base::Is(err, dao::ErrorTaskAlreadyExisted)) keepRow = true;
            continue;
          }
          processSubTask(sub);
          if (self.IsStopped()) return;
          continue;
        }
        case UploadEntry::Kind::File:
          break;
      }
      auto file = childOf<model::TransferTask>(*row, entry.path);
      file->IsDir = false;
      file->Size = entry.size;
      file->LocalModifyAt = entry.modifyAt;
      file->Action = model::ActionUpload;
      if (!entry.cloudName.empty()) file->CloudFileName = entry.cloudName;
      if (base::Error err = policy->InitTransferTask(c, *file)) {
        keepFailed(RecordFailedChild(self, c, *fileTaskDao, *file, err, false));
        continue;
      }
      batch.push_back(std::move(file));
      if (batch.size() >= kInsertBatch && !flush()) return;
    }
    if (!flush()) return;
    if (keepRow) return;
    (void)scanTaskDao->DeleteScanTask(c, *row);  // a row left behind is expanded again
  };
  return std::make_shared<Worker>(ctx, std::move(zel), std::move(taskChan), std::move(process),
                                  std::move(eventBus), "uploadScan");
}

}  // namespace datatransfer::taskmanager::worker
