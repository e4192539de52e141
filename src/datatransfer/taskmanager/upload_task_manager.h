// The upload side of a user's task manager: the core of both sides (side_task_manager.h) run
// with the upload record (direction.h), and the settings of the upload planning policy.
#pragma once

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "datatransfer/taskmanager/side_task_manager.h"

namespace datatransfer::taskmanager {

class uploadTaskManager final : public sideTaskManager<UploadSide> {
 public:
  void SetMaxFileSize(int64_t fileSize) { policy_->SetMaxFileSize(fileSize); }
  base::Error SetAllowUploadFileCategoryRegexp(const std::string& regex) {
    return policy_->SetAllowUploadFileCategoryRegexp(regex);
  }
  base::Error SetCustomUploadFileCategoryRegexp(const std::string& regex) {
    return policy_->SetAllowUploadFileCategoryRegexp(regex);
  }

 private:
  template <class Manager>
  friend base::Result<std::shared_ptr<Manager>> newSideTaskManager(
      const base::Context& ctx, const std::string& dbDir, std::shared_ptr<TaskManagerOption> option,
      std::shared_ptr<dao::HistoryDao> historyDao, std::shared_ptr<typename Manager::Policy> policy,
      int64_t routineCount);
  uploadTaskManager() = default;
};

// Builds the side in `dbDir`/"upload" and starts its schedulers.
inline base::Result<std::shared_ptr<uploadTaskManager>> newUploadTaskManager(
    const base::Context& ctx, const std::string& dbDir, std::shared_ptr<TaskManagerOption> option,
    std::shared_ptr<dao::HistoryDao> historyDao, std::shared_ptr<policy::FileUploadPolicy> policy,
    int64_t uploadRoutineCount) {
  return newSideTaskManager<uploadTaskManager>(ctx, dbDir, std::move(option), std::move(historyDao),
                                               std::move(policy), uploadRoutineCount);
}

}  // namespace datatransfer::taskmanager
