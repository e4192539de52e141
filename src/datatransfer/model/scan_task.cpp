/*
 * Works out a scan row's ID, name and root from its own fields and writes nothing back.
 */
#include "datatransfer/model/scan_task.h"

#include <fmt/format.h>

#include "base/fs/fs.h"
#include "datatransfer/model/task_id.h"

namespace datatransfer::model {

std::string UploadScanTask::GetTaskID() const {
  // The raw CloudFileName goes into the key, so an empty name and the same name spelled out give
  // different IDs.
  return Md5Hex(fmt::format("{}-{}-{}-{}-{}", LocalPath, CloudDriveID, CloudShareID,
                            CloudParentFileID, CloudFileName));
}

std::string UploadScanTask::GetFileName() const {
  return CloudFileName.empty() ? BaseName(LocalPath) : CloudFileName;
}

std::string DownloadScanTask::GetTaskID() const {
  return Md5Hex(fmt::format("{}-{}-{}-{}", LocalPath, CloudDriveID, CloudShareID, CloudFileID));
}

std::string DownloadScanTask::LocalRoot() const {
  if (!LocalRootPath.empty()) return LocalRootPath;
  return ParentTaskID.empty() ? base::fs::FolderOf(LocalPath) : LocalPath;
}

}  // namespace datatransfer::model
