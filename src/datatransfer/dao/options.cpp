#include "datatransfer/dao/options.h"

namespace datatransfer::dao {
namespace {

template <class T>
void take(std::optional<T>& into, const std::optional<T>& later) {
  if (later) into = later;
}

template <class T, class U>
void drop(std::optional<T>& from, const std::optional<U>& written) {
  if (written) from.reset();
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

void UpdateTaskOption::Drop(const UpdateTaskOption& written) {
  drop(FileName, written.FileName);
  drop(State, written.State);
  drop(RetriedCount, written.RetriedCount);
  drop(NextRetryTime, written.NextRetryTime);
  drop(Error, written.Error);
  drop(FileID, written.FileID);
  drop(IsPaused, written.IsPaused);
  drop(ActionID, written.ActionID);
  drop(TaskType, written.TaskType);
  drop(CloudFileCreated, written.CloudFileCreated);
  drop(LocalPath, written.LocalPath);
  drop(StartTime, written.StartTime);
  drop(EndTime, written.EndTime);
  // Both write the size.
  drop(CloudFile, written.CloudFile);
  drop(CloudFile, written.LocalFile);
  drop(LocalFile, written.LocalFile);
  drop(LocalFile, written.CloudFile);
  drop(retryReason_, written.retryReason_);
  drop(failReason_, written.failReason_);
}

bool UpdateTaskOption::HasValues() const {
  return FileName.has_value() || State.has_value() || RetriedCount.has_value() ||
         NextRetryTime.has_value() || Error.has_value() || FileID.has_value() ||
         IsPaused.has_value() || ActionID.has_value() || TaskType.has_value() ||
         CloudFileCreated.has_value() || LocalPath.has_value() || StartTime.has_value() ||
         EndTime.has_value() || CloudFile.has_value() || LocalFile.has_value() ||
         retryReason_.has_value() || failReason_.has_value();
}

}  // namespace datatransfer::dao
