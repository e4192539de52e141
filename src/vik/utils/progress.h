// Progress events of one exchange: DoRequest reports "started" before the send and
// "completed" or "failed" after it to the call's listener, on the caller's thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace vik::utils {

enum ProgressEventType : int {
  TransferStartedEvent = 1,
  // Defined for listeners that share the type with body readers; DoRequest never sends it.
  TransferDataEvent = 2,
  TransferCompletedEvent = 3,
  TransferFailedEvent = 4,
};

struct ProgressEvent {
  int64_t ConsumedBytes = 0;
  int64_t TotalBytes = 0;
  int64_t RwBytes = 0;
  ProgressEventType EventType = TransferStartedEvent;
};

class ProgressListener {
 public:
  virtual ~ProgressListener() = default;
  // May be called from several threads at once (one per concurrent call).
  virtual void ProgressChanged(const ProgressEvent& event) = 0;
};

// The bytes a body reader has consumed; written by the reader, read by DoRequest.
struct ReaderTracker {
  std::atomic<int64_t> CompletedBytes{0};
};

ProgressEvent NewProgressEvent(ProgressEventType eventType, int64_t consumed, int64_t total,
                               int64_t rwBytes);

// Hands `event` to `listener` when both are given.
void PublishProgress(ProgressListener* listener, const ProgressEvent* event);

}  // namespace vik::utils
