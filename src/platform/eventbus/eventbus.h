// An in-process publish/subscribe bus keyed by topic strings.
//
// A synchronous subscriber runs on the publisher's thread before Publish returns. An
// asynchronous subscriber has one delivery thread of its own, owned by the bus: Publish queues
// the values for it and returns, and the thread runs the deliveries one at a time in the order
// they were published. A full queue (kAsyncQueueCapacity deliveries) makes Publish wait, so a
// subscriber that never returns slows its publishers instead of growing memory without end.
//
// Unsubscribe removes a subscriber for good: once it returns, the subscriber is not running
// and will not run again (called from inside the subscriber itself, it takes effect when that
// run ends). Destroying the bus stops and joins every delivery thread; queued deliveries that
// have not started are dropped.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error/error.h"

namespace platform::eventbus {

using Handler = std::function<void(std::span<const std::any> args)>;
// Names one subscription; never 0.
using SubscriptionID = uint64_t;

inline constexpr size_t kAsyncQueueCapacity = 1024;

inline const base::Error ErrInvalidHandler = base::NewError("eventbus: handler is empty");
inline const base::Error ErrNoSuchSubscription = base::NewError("eventbus: no such subscription");

class EventBus {
 public:
  EventBus();
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  bool HasCallback(std::string_view topic) const;

  // Hands the values to every subscriber of the topic in the order of subscription; a topic
  // without subscribers takes nothing.
  template <typename... A>
  void Publish(std::string_view topic, A&&... values) {
    std::vector<std::any> args;
    args.reserve(sizeof...(A));
    (args.emplace_back(std::forward<A>(values)), ...);
    PublishArgs(topic, std::move(args));
  }
  void PublishArgs(std::string_view topic, std::vector<std::any> args);

  base::Result<SubscriptionID> Subscribe(std::string_view topic, Handler handler);
  // Every asynchronous subscriber runs its deliveries one at a time on its own thread, so
  // `transactional` (runs never overlap and follow the order of publication) always holds.
  base::Result<SubscriptionID> SubscribeAsync(std::string_view topic, Handler handler,
                                              bool transactional);
  // As above, removed after its first delivery.
  base::Result<SubscriptionID> SubscribeOnce(std::string_view topic, Handler handler);
  base::Result<SubscriptionID> SubscribeOnceAsync(std::string_view topic, Handler handler);
  base::Error Unsubscribe(std::string_view topic, SubscriptionID id);

  // Waits until every delivery queued so far to an asynchronous subscriber has run.
  void WaitAsync();

 private:
  struct Subscriber;
  using SubscriberPtr = std::shared_ptr<Subscriber>;

  base::Result<SubscriptionID> add(std::string_view topic, Handler handler, bool async, bool once);
  // Takes the subscriber out of the topic; false when it was not there.
  bool remove(const std::string& topic, SubscriptionID id);
  void retire(SubscriberPtr s);

  // Guards topics_, nextID_ and retired_.
  mutable std::mutex mu_;
  std::map<std::string, std::vector<SubscriberPtr>, std::less<>> topics_;
  SubscriptionID nextID_ = 0;
  // Removed asynchronous subscribers whose thread could not be joined where they were removed
  // (from inside their own delivery); joined by the destructor.
  std::vector<SubscriberPtr> retired_;
};

}  // namespace platform::eventbus
