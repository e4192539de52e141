/*
 * Forwards to the task-manager factory and reduces its results to what the controllers need.
 */
#include "engine/gprccontroller/task_manager_access.h"

#include "datatransfer/taskmanager/task_manager.h"

namespace engine::gprccontroller {

// The manager itself is dropped; the caller learns only whether it could be had.
base::Error EnsureTaskManager(const std::string& domainID, const std::string& userID) {
  auto manager = datatransfer::taskmanager::GetTaskManager(domainID, userID);
  return manager ? base::Error() : manager.error();
}

// Without a manager the lookup tests false and nothing happens.
void CloseIdleConnections(const std::string& domainID, const std::string& userID) {
  if (auto manager = datatransfer::taskmanager::FindTaskManager(domainID, userID)) {
    manager->CloseIdleConnections();
  }
}

void StopAllManager() { datatransfer::taskmanager::StopAllManager(); }

}  // namespace engine::gprccontroller
