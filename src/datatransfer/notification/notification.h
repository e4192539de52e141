// In-process publish/subscribe of engine-wide events identified by a numeric code.
//
// A producer posts an event and returns at once; one dispatcher thread, owned by the manager,
// delivers each event to every callback registered for its code, under that code's own lock.
// The queue holds 100 events: a post that finds it full, or that comes before Start or after
// Stop, is dropped without a word.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error/error.h"
#include "base/sync/channel.h"

namespace datatransfer::notification {

using EventCode = uint32_t;
inline constexpr EventCode OauthTokenEventCode = 0;

// The data of OauthTokenEventCode: a new access token with its user and endpoint.
struct OauthTokenEvent {
  std::string UserId;
  std::string Endpoint;
  std::string Token;
};

using CallbackFunc = std::function<void(const std::any& data)>;

inline constexpr size_t kEventQueueSize = 100;

class NotificationMgr {
 public:
  NotificationMgr() = default;
  // Stops the dispatcher: what is still queued is not delivered.
  ~NotificationMgr();
  NotificationMgr(const NotificationMgr&) = delete;
  NotificationMgr& operator=(const NotificationMgr&) = delete;

  // Makes the queue and starts the dispatcher. Later calls do nothing.
  void Start();
  // Closes the queue; the dispatcher delivers what is queued, logs "Exit" and ends. Before
  // Start, or a second time, it does nothing.
  void Stop();
  // Subscribes `callback` under `name` to `code`: "invalid callback" for an empty callback,
  // "already register" when the name is taken for that code. Works in every state.
  base::Error RegisterEvent(EventCode code, const std::string& name, CallbackFunc callback);
  // Queues the event without waiting; the caller never learns whether it was queued.
  void Post(EventCode code, std::any data);

  // Waits until the dispatcher has ended (after Stop); false when `timeout` passed first.
  bool WaitStopped(std::chrono::milliseconds timeout);
  // Waits for the dispatcher to end after Stop and joins it. Not from a callback.
  void Join();

 private:
  struct eventNotification {
    EventCode code;
    std::mutex mu;  // guards callbackList; held for the whole delivery of one event
    std::map<std::string, CallbackFunc> callbackList;
  };
  struct eventMsg {
    EventCode code;
    std::any data;
  };

  void dispatch(std::stop_token stop);
  void deliver(eventNotification& n, const eventMsg& msg);

  // Guards eventList_; never held while callbacks run.
  std::mutex mu_;
  std::map<EventCode, std::unique_ptr<eventNotification>> eventList_;
  // Guards eventChan_ and the dispatcher's start. Kept apart from mu_: a callback may Post while
  // a registration for its code holds mu_ and waits for the delivery to end.
  std::mutex chanMu_;
  std::shared_ptr<base::Channel<eventMsg>> eventChan_;  // absent until Start

  std::mutex stoppedMu_;  // guards stopped_
  std::condition_variable stoppedCv_;
  bool stopped_ = false;

  std::mutex joinMu_;        // serialises the joins of dispatcher_
  std::jthread dispatcher_;  // last: stopped and joined before the members above go
};

// The process-wide manager, made on the first call (exactly once).
NotificationMgr& GetNotificationMgr();

}  // namespace datatransfer::notification
