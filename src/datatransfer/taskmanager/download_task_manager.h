// The download side of a user's task manager: the core of both sides (side_task_manager.h)
// run with the download record (direction.h).
#pragma once

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "datatransfer/taskmanager/side_task_manager.h"

namespace datatransfer::taskmanager {

class downloadTaskManager final : public sideTaskManager<DownloadSide> {
 public:
  base::Error CreateDownloadTransferTask(const base::Context& ctx, const worker::Task& task) {
    return CreateTransferTask(ctx, task);
  }

 private:
  template <class Manager>
  friend base::Result<std::shared_ptr<Manager>> newSideTaskManager(
      const base::Context& ctx, const std::string& dbDir, std::shared_ptr<TaskManagerOption> option,
      std::shared_ptr<dao::HistoryDao> historyDao, std::shared_ptr<typename Manager::Policy> policy,
      int64_t routineCount);
  downloadTaskManager() = default;
};

// Builds the side in `dbDir`/"download" and starts its schedulers.
inline base::Result<std::shared_ptr<downloadTaskManager>> newDownloadTaskManager(
    const base::Context& ctx, const std::string& dbDir, std::shared_ptr<TaskManagerOption> option,
    std::shared_ptr<dao::HistoryDao> historyDao, std::shared_ptr<policy::FileDownloadPolicy> policy,
    int64_t downloadRoutineCount) {
  return newSideTaskManager<downloadTaskManager>(ctx, dbDir, std::move(option),
                                                 std::move(historyDao), std::move(policy),
                                                 downloadRoutineCount);
}

}  // namespace datatransfer::taskmanager
