// The transfer engine's metrics: "transfer_speed" (the amount reported per completed part) and
// "worker" (running workers), recorded into the process-wide meter provider. Nothing is
// recorded until telemetry installs an exporting provider; callers need not know whether it
// runs.
#pragma once

#include <cstdint>
#include <string>

#include "base/context/context.h"
#include "datatransfer/model/task_state.h"

namespace datatransfer::metrics {

// Adds `speed` to "transfer_speed" with the attributes DomainID, userID, Action, TaskID,
// ActionID and PartNumber.
void RecordSpeed(const base::Context& ctx, const std::string& domainID, const std::string& userID,
                 model::TransferAction action, const std::string& taskID,
                 const std::string& ActionID, int64_t parNumber, int64_t speed);

// Adds `workerCnt` to "worker" with the attributes DomainID, userID, Action (read from the
// context's values "DomainID", "UserID" and "Action") and WorkerType.
void AddWorkerCount(const base::Context& ctx, const std::string& workerType, int64_t workerCnt);

}  // namespace datatransfer::metrics
