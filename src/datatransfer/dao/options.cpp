#include "datatransfer/dao/options.h"

namespace datatransfer::dao {
namespace {

template <class T>
void take(std::optional<T>& into, const std::optional<T>& later) {
  if (later) into = later;
}

}  // namespace

void UpdateTaskOption::Merge(const UpdateTaskOption& later) {
  take(FileName, later.FileName);
  take(State, later.State);
  take(RetriedCount, later.RetriedCount);
  take(NextRetryTime, later.NextRetryTime);
  take(Error, later.Error);
  take(FileID, later.FileID);
  take(IsPaused, later.IsPaused);
  take(ActionID, later.ActionID);
  take(TaskType, later.TaskType);
  take(CloudFileCreated, later.CloudFileCreated);
  take(LocalPath, later.LocalPath);
  take(StartTime, later.StartTime);
  take(EndTime, later.EndTime);
  take(CloudFile, later.CloudFile);
  take(LocalFile, later.LocalFile);
  take(retryReason_, later.retryReason_);
  take(failReason_, later.failReason_);
}

}  // namespace datatransfer::dao
