// The controllers' one door to the process-wide task-manager factory.
#pragma once

#include <string>

#include "base/error/error.h"

namespace engine::gprccontroller {

// Makes the user's task manager when it does not exist yet.
base::Error EnsureTaskManager(const std::string& domainID, const std::string& userID);

// Closes the idle connections of the user's connection pool, when the user has a task manager;
// none is made.
void CloseIdleConnections(const std::string& domainID, const std::string& userID);

// Stops the schedulers of every task manager made so far (start-up failure).
void StopAllManager();

}  // namespace engine::gprccontroller
