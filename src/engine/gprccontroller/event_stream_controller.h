// NotifyService: the keep-alive stream through which the desktop application and the engine
// watch each other, and the streams of a user's progress and of the errors the user should see.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/sync/timer_queue.h"
#include "base/time/clock.h"
#include "datatransfer/model/transfer_task.h"
#include "engine/proto/event_stream_service.h"

namespace engine::gprccontroller {

class keepAliveWatch;

class EventStreamController : public proto::UnimplementedNotifyServiceServer {
 public:
  // Real time.
  EventStreamController();
  // Keep-alive deadlines read `clock` and run on `timers`; both must outlive the controller.
  EventStreamController(const base::Clock& clock, base::TimerQueue& timers);
  ~EventStreamController() override;

  // Sends "normal" at once and every second. Each stream promises its next keep-alive within
  // the timeout of its last one (at least 60 seconds; the first within 60 seconds of the
  // opening). When no open stream has kept its promise, the engine takes the application for
  // dead and ends the process with status 1 after the record "KeepAliveTimeout"; a late
  // request on one stream renews that stream's promise and never ends the engine.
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
  // Shared by every keep-alive stream of the controller (one per process).
  std::shared_ptr<keepAliveWatch> watch_;
};

// The most errors an ErrorNotify stream keeps while its client does not read.
inline constexpr size_t kMaxPendingErrors = 1000;

// The errors an ErrorNotify stream has yet to send, oldest first, at most kMaxPendingErrors:
// beyond that the oldest is dropped and counted (the stream logs the count with its next
// message). The stream stays open: closing it would lose every later error as well. Filled by
// the publishing workers' threads, emptied by the stream's thread.
class errorBacklog {
 public:
  void Add(::proto::ErrorEventInfo info);
  struct Taken {
    std::vector<::proto::ErrorEventInfo> list;
    uint64_t dropped = 0;  // errors lost since the last Take
  };
  // Everything pending, leaving the backlog empty.
  Taken Take();

 private:
  std::mutex mu_;  // guards list_, dropped_
  std::deque<::proto::ErrorEventInfo> list_;
  uint64_t dropped_ = 0;
};

// The progress of one task at `now`, from a snapshot of its record.
::proto::EventInfo GetEvent(const datatransfer::model::TaskSnapshot& task,
                            std::chrono::system_clock::time_point now);

// The progress tick for a requested MaxAggDuration.
std::chrono::milliseconds progressTick(uint32_t maxAggDuration);

// The receive deadline after a keep-alive that promises its next within `timeoutSeconds`.
std::chrono::seconds keepAliveTimeout(uint32_t timeoutSeconds);

}  // namespace engine::gprccontroller
