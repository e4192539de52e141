/*
 * Delivers published values to the subscribers of a topic, either on the publisher's thread or
 * through a bounded queue drained by the subscriber's own thread. PublishArgs copies the topic's
 * subscriber list under mu_ and delivers with mu_ released, so handlers may call back into the
 * bus. Because such a copy can outlive a removal, a subscriber carries its own state: `active`
 * under runMu stops further runs, `closed` under qmu stops further queueing. A delivery thread is
 * joined by Unsubscribe or, for retired subscribers, by the destructor.
 */
#include "platform/eventbus/eventbus.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <stop_token>

namespace platform::eventbus {

struct EventBus::Subscriber {
  SubscriptionID id = 0;
  std::string topic;
  Handler handler;
  bool async = false;
  bool once = false;

  // Held while the handler runs; guards `active`. Recursive, so that a handler may unsubscribe
  // itself or publish to its own topic.
  std::recursive_mutex runMu;
  bool active = true;

  // Asynchronous subscribers only. qmu guards queue, closed and busy.
  std::mutex qmu;
  // One condition variable serves three kinds of waiter: the delivery thread, publishers waiting
  // for room, and WaitAsync. Notifications therefore use notify_all, as notify_one could wake a
  // waiter whose condition is still false.
  std::condition_variable_any qcv;
  std::deque<std::vector<std::any>> queue;
  bool closed = false;
  bool busy = false;
  // Declared last, so it is destroyed first: a jthread requests stop and joins in its destructor,
  // while the members its loop uses still exist.
  std::jthread thread;

  // Runs the handler unless the subscriber was removed; true when it ran.
  bool run(std::span<const std::any> args) {
    std::lock_guard lock(runMu);
    if (!active) return false;
    // Cleared before the handler runs, so a once-handler that publishes to its own topic is not
    // entered again.
    if (once) active = false;
    handler(args);
    return true;
  }

  void deliverLoop(std::stop_token stop) {
    for (;;) {
      std::vector<std::any> args;
      {
        std::unique_lock lock(qmu);
        // A stop request also ends this wait, even with nothing queued, which is why the stop
        // state is checked again below.
        qcv.wait(lock, stop, [&] { return closed || !queue.empty(); });
        if (closed || stop.stop_requested()) return;
        args = std::move(queue.front());
        queue.pop_front();
        // Set under the same lock as the pop; otherwise WaitAsync could see an empty queue and no
        // busy flag while this delivery has yet to run.
        busy = true;
      }
      qcv.notify_all();  // room for a waiting publisher
      try {
        (void)run(args);  // whether it ran does not matter here
      } catch (...) {
        // A fault of one delivery must not end the subscriber's thread; the handler owns its
        // own error reporting.
      }
      {
        std::lock_guard lock(qmu);
        busy = false;
      }
      qcv.notify_all();
    }
  }

  void enqueue(std::vector<std::any> args) {
    std::unique_lock lock(qmu);
    // With 1024 deliveries queued the publisher sleeps here until the thread takes one out.
    // Closing also wakes it, and its values are then dropped.
    qcv.wait(lock, [&] { return closed || queue.size() < kAsyncQueueCapacity; });
    if (closed) return;
    queue.push_back(std::move(args));
    lock.unlock();
    qcv.notify_all();
  }

  void close() {
    {
      std::lock_guard lock(qmu);
      closed = true;
      queue.clear();
    }
    qcv.notify_all();
  }
};

EventBus::EventBus() = default;

EventBus::~EventBus() {
  std::vector<SubscriberPtr> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [topic, subs] : topics_) all.insert(all.end(), subs.begin(), subs.end());
    topics_.clear();
    all.insert(all.end(), retired_.begin(), retired_.end());
    retired_.clear();
  }
  for (auto& s : all) {
    if (!s->async) continue;
    s->close();
    if (s->thread.joinable() && s->thread.get_id() != std::this_thread::get_id()) {
      s->thread.request_stop();
      s->thread.join();
    }
  }
}

bool EventBus::HasCallback(std::string_view topic) const {
  std::lock_guard lock(mu_);
  auto it = topics_.find(topic);
  return it != topics_.end() && !it->second.empty();
}

void EventBus::PublishArgs(std::string_view topic, std::vector<std::any> args) {
  std::vector<SubscriberPtr> subs;
  {
    std::lock_guard lock(mu_);
    auto it = topics_.find(topic);
    if (it == topics_.end()) return;
    // The copied pointers keep subscribers alive if they are removed during the loop. A subscriber
    // added by a handler does not see this publication.
    subs = it->second;
  }
  for (const auto& s : subs) {
    if (s->async) {
      if (s->once) {
        // Only the first publication reaches a once-subscriber.
        if (!remove(s->topic, s->id)) continue;
        s->enqueue(args);
        // The thread still has to run the delivery and be joined, so the subscriber moves to
        // retired_, where WaitAsync and the destructor find it.
        retire(s);
        continue;
      }
      s->enqueue(args);
    } else if (s->run(args) && s->once) {
      (void)remove(s->topic, s->id);  // it may have unsubscribed itself meanwhile
    }
  }
}

base::Result<SubscriptionID> EventBus::add(std::string_view topic, Handler handler, bool async,
                                           bool once) {
  if (!handler) return base::Fail(ErrInvalidHandler);
  auto s = std::make_shared<Subscriber>();
  s->topic = std::string(topic);
  s->handler = std::move(handler);
  s->async = async;
  s->once = once;
  if (async) {
    // The thread holds a raw pointer because a shared one would make the subscriber own itself
    // through its thread and never be freed.
    s->thread = std::jthread([raw = s.get()](std::stop_token stop) { raw->deliverLoop(stop); });
  }
  std::lock_guard lock(mu_);
  s->id = ++nextID_;
  topics_[s->topic].push_back(s);
  return s->id;
}

base::Result<SubscriptionID> EventBus::Subscribe(std::string_view topic, Handler handler) {
  return add(topic, std::move(handler), false, false);
}

base::Result<SubscriptionID> EventBus::SubscribeAsync(std::string_view topic, Handler handler,
                                                      bool /*transactional*/) {
  return add(topic, std::move(handler), true, false);
}

base::Result<SubscriptionID> EventBus::SubscribeOnce(std::string_view topic, Handler handler) {
  return add(topic, std::move(handler), false, true);
}

base::Result<SubscriptionID> EventBus::SubscribeOnceAsync(std::string_view topic, Handler handler) {
  return add(topic, std::move(handler), true, true);
}

bool EventBus::remove(const std::string& topic, SubscriptionID id) {
  std::lock_guard lock(mu_);
  auto it = topics_.find(topic);
  if (it == topics_.end()) return false;
  auto& subs = it->second;
  auto pos = std::find_if(subs.begin(), subs.end(), [&](const auto& s) { return s->id == id; });
  if (pos == subs.end()) return false;
  subs.erase(pos);
  if (subs.empty()) topics_.erase(it);
  return true;
}

void EventBus::retire(SubscriberPtr s) {
  std::lock_guard lock(mu_);
  retired_.push_back(std::move(s));
}

base::Error EventBus::Unsubscribe(std::string_view topic, SubscriptionID id) {
  SubscriberPtr found;
  {
    std::lock_guard lock(mu_);
    auto it = topics_.find(topic);
    if (it != topics_.end()) {
      for (const auto& s : it->second) {
        if (s->id == id) found = s;
      }
    }
  }
  // The lookup and the removal lock separately; if two threads unsubscribe the same id, only the
  // one whose remove succeeds goes on to the join.
  if (!found || !remove(found->topic, id)) return ErrNoSuchSubscription;
  {
    // Waits for a run in progress on another thread; from inside the handler it re-enters.
    std::lock_guard lock(found->runMu);
    found->active = false;
  }
  if (found->async) {
    found->close();
    if (found->thread.get_id() == std::this_thread::get_id()) {
      retire(std::move(found));  // cannot join itself: the destructor does
    } else {
      found->thread.request_stop();
      found->thread.join();
    }
  }
  return {};
}

void EventBus::WaitAsync() {
  std::vector<SubscriberPtr> subs;
  {
    std::lock_guard lock(mu_);
    for (auto& [topic, list] : topics_) {
      for (auto& s : list) {
        if (s->async) subs.push_back(s);
      }
    }
    for (auto& s : retired_) subs.push_back(s);
  }
  for (auto& s : subs) {
    // A handler calling WaitAsync is itself the busy delivery, so waiting for its own subscriber
    // would never end.
    if (s->thread.get_id() == std::this_thread::get_id()) continue;
    std::unique_lock lock(s->qmu);
    s->qcv.wait(lock, [&] { return s->closed || (s->queue.empty() && !s->busy); });
  }
}

}  // namespace platform::eventbus
