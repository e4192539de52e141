// The totals of one side (upload or download) of a user's tasks, made afresh for each request.
#pragma once

#include <cstdint>

namespace datatransfer::taskmanager::statistics {

struct Statistics {
  int64_t TaskCount = 0;
  int64_t CompletedFileSize = 0;  // not filled
  int64_t TransferredSize = 0;
  int64_t TotalSize = 0;

  // TransferredSize × 100 ÷ TotalSize (truncated), 100 when TotalSize is 0 or less.
  int64_t GetProgress() const {
    if (TotalSize > 0) return TransferredSize * 100 / TotalSize;
    return 100;
  }
};

}  // namespace datatransfer::taskmanager::statistics
