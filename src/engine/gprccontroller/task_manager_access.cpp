#include "engine/gprccontroller/task_manager_access.h"

namespace engine::gprccontroller {

// Task management has not landed in this build: there is no manager to make or stop yet.
base::Error EnsureTaskManager(const std::string&, const std::string&) { return {}; }

void StopAllManager() {}

}  // namespace engine::gprccontroller
