#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error/system_error.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "datatransfer/dao/file_transfer_task_dao.h"
#include "datatransfer/dao/scan_task_dao.h"
#include "datatransfer/model/task_id.h"
#include "datatransfer/taskmanager/policy/policy.h"
#include "datatransfer/taskmanager/util/util.h"
#include "datatransfer/taskmanager/worker/span.h"
#include "datatransfer/taskmanager/worker/workers.h"
#include "zel/zel.h"

namespace datatransfer::taskmanager::worker {
namespace {

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The names in a folder, sorted; the error of opening or reading it.
std::pair<std::vector<std::string>, base::Error> readDirNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {names, base::NewSystemError("open", dir, errno)};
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

struct EntryInfo {
  std::string name;
  bool isDir = false;
  bool isSymlink = false;
  int64_t size = 0;
  base::UnixTime modTime;
};

EntryInfo infoOf(const std::string& name, const struct stat& st) {
  EntryInfo info;
  info.name = name;
  info.isDir = S_ISDIR(st.st_mode);
  info.isSymlink = S_ISLNK(st.st_mode);
  info.size = int64_t(st.st_size);
  info.modTime = base::UnixTime{int64_t(st.st_mtim.tv_sec), int32_t(st.st_mtim.tv_nsec)};
  return info;
}

const std::string& childParentTaskID(const model::UploadScanTask& parent) {
  return parent.ParentTaskID.empty() ? parent.TaskID : parent.ParentTaskID;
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
    TaskSpan span(self.Context(), "UploadScanWorker.Process", row->TaskID, row->ParentTaskID);
    const base::Context& c = span.ctx;
    const auto& z = *self.Zel();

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

    auto [names, readErr] = readDirNames(row->LocalPath);
    if (readErr) {
      base::log::Errorf("ReadDirError", {base::log::NamedError("Error", readErr)});
      self.processErrr(readErr);
    }
    // A child that could not be stored keeps the row for a later pass, which stores what is
    // missing; children stored before are recognised by their task IDs.
    bool keepRow = false;
    for (const std::string& name : names) {
      const std::string path = joinPath(row->LocalPath, name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      EntryInfo info = infoOf(name, st);
      std::string childPath = path;
      if (!info.isDir && !info.isSymlink && util::IsLnkFile(name)) {
        auto target = util::GetLinkFileTargetPath(path);
        if (!target) {
          base::log::Errorf("ReadDirError", {base::log::Error(target.error()),
                                             base::log::String("file_path", path)});
          continue;
        }
        // A shortcut may point anywhere on the disk; only what lies inside the folder the
        // user chose to upload is taken.
        if (!util::IsInside(row->LocalPath, *target)) {
          base::log::Errorf("ReadDirError",
                            {base::log::Error(base::Errorf("shortcut target outside the folder")),
                             base::log::String("file_path", path)});
          continue;
        }
        struct stat tst {};
        if (::stat(target->c_str(), &tst) != 0) {
          base::log::Errorf("ReadDirError",
                            {base::log::Error(base::NewSystemError("stat", *target, errno)),
                             base::log::String("file_path", path)});
          continue;
        }
        info = infoOf(model::BaseName(*target), tst);
        childPath = *target;
      }
      if (info.isSymlink) continue;

      Task child;
      base::Error insertErr;
      if (info.isDir) {
        auto sub = std::make_shared<model::UploadScanTask>();
        sub->CloudDriveID = row->CloudDriveID;
        sub->CloudShareID = row->CloudShareID;
        sub->CloudParentFileID = row->CloudFileID;
        sub->LocalPath = childPath;
        sub->ParentTaskID = childParentTaskID(*row);
        sub->MaxSpeed = row->MaxSpeed;
        sub->MaxCurrency = row->MaxCurrency;
        sub->CheckNameMode = row->CheckNameMode;
        sub->DomainMode = row->DomainMode;
        sub->IgnoreRapidUpload = row->IgnoreRapidUpload;
        insertErr = scanTaskDao->InsertScanTask(c, *sub);
        child = sub;
      } else {
        auto file = std::make_shared<model::TransferTask>();
        file->CloudDriveID = row->CloudDriveID;
        file->CloudShareID = row->CloudShareID;
        file->CloudParentFileID = row->CloudFileID;
        file->LocalPath = childPath;
        file->ParentTaskID = childParentTaskID(*row);
        file->MaxSpeed = row->MaxSpeed;
        file->MaxCurrency = row->MaxCurrency;
        file->CheckNameMode = row->CheckNameMode;
        file->DomainMode = row->DomainMode;
        file->IgnoreRapidUpload = row->IgnoreRapidUpload;
        file->IsDir = false;
        file->Size = info.size;
        file->LocalModifyAt = model::Time::Local(info.modTime);
        file->Action = model::ActionUpload;
        if (childPath != path) file->CloudFileName = info.name;
        policy->InitTransferTask(c, *file);
        insertErr = fileTaskDao->InsertTransferTask(c, *file);
        child = file;
      }
      if (insertErr) {
        if (!base::Is(insertErr, dao::ErrorTaskAlreadyExisted)) keepRow = true;
        continue;
      }
      processSubTask(child);
      if (self.IsStopped()) return;
    }
    if (keepRow) return;
    (void)scanTaskDao->DeleteScanTask(c, *row);  // a row left behind is expanded again
  };
  return std::make_shared<Worker>(ctx, std::move(zel), std::move(taskChan), std::move(process),
                                  std::move(eventBus), "uploadScan");
}

}  // namespace datatransfer::taskmanager::worker
