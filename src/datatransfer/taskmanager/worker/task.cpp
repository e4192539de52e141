#include "datatransfer/taskmanager/worker/task.h"

namespace datatransfer::taskmanager::worker {

bool IsAbsent(const Task& task) {
  return std::visit(
      [](const auto& t) {
        if constexpr (std::is_same_v<std::decay_t<decltype(t)>, std::monostate>) {
          return true;
        } else {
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

}  // namespace datatransfer::taskmanager::worker
