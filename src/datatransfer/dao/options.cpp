/*
 * Combines partial updates of a row, so that pending values can be gathered, and dropped once
 * newer ones are written. Merge, Drop and HasValues each pass a small function to eachValue, which
 * walks the optional values in pairs. The conditions are not part of that walk and so stay
 * untouched.
 */
#include "datatransfer/dao/options.h"

namespace datatransfer::dao {

// A value missing from this list would be lost by Merge, kept by Drop and overlooked by HasValues.
template <class Self, class Other, class F>
void UpdateTaskOption::eachValue(Self& self, Other& other, F f) {
  f(self.FileName, other.FileName);
  f(self.State, other.State);
  f(self.RetriedCount, other.RetriedCount);
  f(self.NextRetryTime, other.NextRetryTime);
  f(self.Error, other.Error);
  f(self.FileID, other.FileID);
  f(self.IsPaused, other.IsPaused);
  f(self.ActionID, other.ActionID);
  f(self.TaskType, other.TaskType);
  f(self.CloudFileCreated, other.CloudFileCreated);
  f(self.CloudFileName, other.CloudFileName);
  f(self.RapidUpload, other.RapidUpload);
  f(self.UnrecordedCreate, other.UnrecordedCreate);
  f(self.LocalPath, other.LocalPath);
  f(self.RenamedPath, other.RenamedPath);
  f(self.StartTime, other.StartTime);
  f(self.EndTime, other.EndTime);
  f(self.CloudFile, other.CloudFile);
  f(self.LocalFile, other.LocalFile);
  f(self.retryReason_, other.retryReason_);
  f(self.failReason_, other.failReason_);
}

void UpdateTaskOption::SetLocalVersion(const model::TransferTask& task) {
  const model::LocalFileVersion v = task.Version();
  // The values are matched to the fields by position, so their order must follow LocalFileColumns.
  LocalFile = LocalFileColumns{
      v.Size, task.CloudFileSize, v.ModifyAt, v.ChangeAt, v.Device, v.Inode, v.Sha1};
}

void UpdateTaskOption::Merge(const UpdateTaskOption& later) {
  eachValue(*this, later, [](auto& into, const auto& value) {
    if (value) into = value;
  });
}

void UpdateTaskOption::Drop(const UpdateTaskOption& written) {
  eachValue(*this, written, [](auto& from, const auto& value) {
    if (value) from.reset();
  });
  // Both write the size and the local SHA-1.
  if (written.LocalFile) CloudFile.reset();
  // A pending group of the other kind is older than the one written and would overwrite those
  // shared columns.
  if (written.CloudFile) LocalFile.reset();
}

bool UpdateTaskOption::HasValues() const {
  bool any = false;
  eachValue(*this, *this, [&any](const auto& value, const auto&) { any = any || value; });
  return any;
}

}  // namespace datatransfer::dao
