/*
 * Copies a task into a history row that is marked completed whatever state the task holds. The
 * share id fills both share fields, and ID, DomainID, TransSpeed and Error keep their defaults.
 */
#include "datatransfer/model/history_entry.h"

namespace datatransfer::model {

HistoryEntry GetHistoryEntry(const TransferTask& task) {
  HistoryEntry h;
  h.Action = std::string(String(task.Action));
  h.State = TaskStaCompleted;
  h.FileType = "file";
  h.LocalPath = task.LocalPath;
  h.CloudFileID = task.CloudFileID;
  h.StartTime = task.StartTime;
  h.EndTime = task.EndTime;
  h.DriveID = task.CloudDriveID;
  h.ShareID = task.CloudShareID;
  h.ShareLinkID = task.CloudShareID;
  h.IsRapidUpload = task.RapidUpload;
  h.FileSize = task.Size;
  h.FileName = task.GetFileName();
  return h;
}

}  // namespace datatransfer::model
