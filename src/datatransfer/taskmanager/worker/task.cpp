/*
 * Tells whether a task variant holds anything and reads its ID, and keeps a mutex-guarded registry
 * of transfer tasks keyed by raw address.
 */
#include "datatransfer/taskmanager/worker/task.h"

namespace datatransfer::taskmanager::worker {

bool IsAbsent(const Task& task) {
  return std::visit(
      [](const auto& t) {
        if constexpr (std::is_same_v<std::decay_t<decltype(t)>, std::monostate>) {
          return true;
        } else {
          // A variant can select a task type yet hold null, which also counts as absent.
          return t == nullptr;
        }
      },
      task);
}

std::string GetTaskID(const Task& task) {
  return std::visit(
      [](const auto& t) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(t)>, std::monostate>) {
          return {};
        } else {
          return t ? t->GetTaskID() : std::string();
        }
      },
      task);
}

void LiveTasks::Add(const TransferTaskPtr& task) {
  if (!task) return;
  std::lock_guard lock(mu_);
  tasks_[task.get()] = task;
}

void LiveTasks::Remove(const model::TransferTask* task) {
  std::lock_guard lock(mu_);
  tasks_.erase(task);
}

// The argument is just a lookup key, not dereferenced here; the stored pointer is copied out
// before the lock is released.
TransferTaskPtr LiveTasks::Find(const model::TransferTask* task) const {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(task);
  return it == tasks_.end() ? nullptr : it->second;
}

}  // namespace datatransfer::taskmanager::worker
