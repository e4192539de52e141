#include "datatransfer/model/transfer_task.h"

#include <fmt/format.h>

#include "datatransfer/model/task_id.h"

namespace datatransfer::model {

std::string TransferTask::GetTaskID() {
  if (!TaskID.empty()) return TaskID;
  // The fields are joined without escaping: the key text is what existing stores hold IDs of.
  if (Action == ActionUpload) {
    return Md5Hex(fmt::format("{}-{}-{}-{}-{}-{}", LocalPath, CloudDriveID, CloudShareID,
                              CloudParentFileID, CloudFileName, static_cast<int64_t>(Action)));
  }
  TaskID = Md5Hex(fmt::format("{}-{}-{}-{}-{}-{}", LocalPath, CloudDriveID, CloudShareID,
                              CloudFileID, CloudRevisionID, static_cast<int64_t>(Action)));
  return TaskID;
}

std::string TransferTask::GetFileName() const {
  return CloudFileName.empty() ? BaseName(LocalPath) : CloudFileName;
}

std::string TransferTask::GetDownloadTempPath() {
  return LocalPath + "." + GetTaskID() + ".download";
}

PartMap::PartMap(const PartMap& o) {
  std::lock_guard lock(o.mu_);
  parts_ = o.parts_;
}

PartMap& PartMap::operator=(const PartMap& o) {
  if (this == &o) return *this;
  std::map<int64_t, PartPtr> copy;
  {
    std::lock_guard lock(o.mu_);
    copy = o.parts_;
  }
  std::lock_guard lock(mu_);
  parts_ = std::move(copy);
  return *this;
}

void PartMap::Store(int64_t partNumber, PartPtr part) {
  std::lock_guard lock(mu_);
  parts_[partNumber] = std::move(part);
}

PartPtr PartMap::Load(int64_t partNumber) const {
  std::lock_guard lock(mu_);
  auto it = parts_.find(partNumber);
  return it == parts_.end() ? nullptr : it->second;
}

void PartMap::Delete(int64_t partNumber) {
  std::lock_guard lock(mu_);
  parts_.erase(partNumber);
}

size_t PartMap::Size() const {
  std::lock_guard lock(mu_);
  return parts_.size();
}

void PartMap::Range(const std::function<bool(int64_t, const PartPtr&)>& f) const {
  std::map<int64_t, PartPtr> copy;
  {
    std::lock_guard lock(mu_);
    copy = parts_;
  }
  for (const auto& [n, p] : copy) {
    if (!f(n, p)) return;
  }
}

}  // namespace datatransfer::model
