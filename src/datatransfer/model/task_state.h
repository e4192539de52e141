// The enumerations of the task records. They are stored and passed as plain integers, so a
// value outside the named ones is legal and has the empty text.
#pragma once

#include <cstdint>
#include <string_view>

namespace datatransfer::model {

// A new state takes the next value, and its text goes beside the others in task_state.cpp
// (their order is checked at compile time).
enum TaskState : int64_t {
  TaskStateNew = 0,
  TaskStateCheckSum = 1,
  TaskStateProcessing = 2,
  TaskStateFail = 3,
  TaskStaCompleted = 4,
  TaskStateRetry = 5,
  TaskStateCanceled = 6,
};

enum TransferAction : int64_t {
  ActionUpload = 1,
  ActionDownload = 2,
};

// Task types: which uploader a standard-domain upload uses.
inline constexpr int64_t TaskTypeMiddleFile = 0;  // part after part
inline constexpr int64_t TaskTypeSmallFile = 1;   // one part
inline constexpr int64_t TaskTypeBigFile = 2;     // parallel parts

// Domain modes.
inline constexpr int64_t DomainModeStandard = 0;
inline constexpr int64_t DomainModeHosting = 1;

// "Waiting", "CheckSum", "Processing", "Fail", "Completed", "Retry", "Canceled"; else empty.
std::string_view String(TaskState state);
// "upload", "download"; else empty.
std::string_view String(TransferAction action);

// Exactly "upload" gives ActionUpload, exactly "download" ActionDownload, anything else 0.
TransferAction GetTransferAction(std::string_view text);

}  // namespace datatransfer::model
