// NotifyService: the keep-alive stream through which the desktop application and the engine
// watch each other, and the streams of a user's progress and of the errors the user should see.
#pragma once

#include <chrono>
#include <memory>

#include "base/sync/timer_queue.h"
#include "base/time/clock.h"
#include "datatransfer/model/transfer_task.h"
#include "engine/proto/event_stream_service.h"

namespace engine::gprccontroller {

class EventStreamController : public proto::UnimplementedNotifyServiceServer {
 public:
  // Real time.
  EventStreamController();
  // Keep-alive deadlines read `clock` and run on `timers`; both must outlive the controller.
  EventStreamController(const base::Clock& clock, base::TimerQueue& timers);

  // Sends "normal" at once and every second. The client must send its next keep-alive within
  // the timeout of its last one (at least 60 seconds; the first within 60 seconds of the
  // opening): otherwise the engine takes the application for dead and ends the process with
  // status 1 after the record "KeepAliveTimeout".
  base::Error KeepAlive(proto::NotifyService_KeepAliveServer& stream) override;

  // Every MaxAggDuration milliseconds (300 outside 100 to 60,000), per direction with something
  // to tell: the tasks being transferred, then those published since the last message.
  base::Error TaskProgress(const ::proto::TaskProgressRequest& req,
                           proto::NotifyService_TaskProgressServer& stream) override;
  // Every NotifyDuration seconds (0: 1), the errors the user should see published since the
  // last message, oldest first.
  base::Error ErrorNotify(const ::proto::ErrorEventRequest& req,
                          proto::NotifyService_ErrorNotifyServer& stream) override;

 private:
  std::unique_ptr<base::TimerQueue> ownTimers_;
  const base::Clock& clock_;
  base::TimerQueue& timers_;
};

// The progress of one task at `now`.
::proto::EventInfo GetEvent(const datatransfer::model::TransferTask& task,
                            std::chrono::system_clock::time_point now);

// The progress tick for a requested MaxAggDuration.
std::chrono::milliseconds progressTick(uint32_t maxAggDuration);

// The receive deadline after a keep-alive that promises its next within `timeoutSeconds`.
std::chrono::seconds keepAliveTimeout(uint32_t timeoutSeconds);

}  // namespace engine::gprccontroller
