/*
 * Builds progress events and delivers them synchronously: ProgressChanged runs on the publishing
 * thread, and PublishProgress returns only after the listener does.
 */
#include "vik/utils/progress.h"

namespace vik::utils {

ProgressEvent NewProgressEvent(ProgressEventType eventType, int64_t consumed, int64_t total,
                               int64_t rwBytes) {
  return ProgressEvent{
      .ConsumedBytes = consumed, .TotalBytes = total, .RwBytes = rwBytes, .EventType = eventType};
}

void PublishProgress(ProgressListener* listener, const ProgressEvent* event) {
  if (listener != nullptr && event != nullptr) listener->ProgressChanged(*event);
}

}  // namespace vik::utils
