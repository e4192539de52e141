// The structured log forms of tasks and parts. Presigned URLs carry their signature in the
// query, so every URL is written without it.
#pragma once

#include <string>
#include <string_view>

#include "base/json/value.h"
#include "datatransfer/model/transfer_part.h"
#include "datatransfer/model/transfer_task.h"

namespace datatransfer::model {

// `url` up to (not including) its query or fragment.
std::string WithoutQuery(std::string_view url);

base::json::Value ToLogValue(const TransferPart& part);
base::json::Value ToLogValue(const TransferTask& task);
// A part list as a JSON array (a null part as null).
base::json::Value PartListLogValue(const PartList& parts);

}  // namespace datatransfer::model
