/*
 * Moves numbered events from any thread, through one bounded channel, to named callbacks that run
 * on a single background thread. The channel pointer is shared state: each user copies it under
 * its lock and then works on the copy, so no channel call runs with that lock held. The dispatch
 * loop looks up the slot for an event's code and runs its callbacks under the slot's own lock.
 * Closing the channel and requesting a stop on the thread are two separate ways to end the loop.
 */
#include "datatransfer/notification/notification.h"

#include <unistd.h>

#include <exception>
#include <thread>

#include "base/context/context.h"
#include "base/json/value.h"
#include "base/log/log.h"

namespace datatransfer::notification {

namespace blog = base::log;

namespace {

const base::Error errInvalidCallback = base::NewError("invalid callback");
const base::Error errAlreadyRegister = base::NewError("already register");

// The event's data as a log field. An access token is never written in the clear.
blog::Field dataField(const std::any& data) {
  // The pointer form of any_cast gives null unless the stored type matches exactly, without
  // conversions: a uint64_t passes every test here and is logged as "<unprintable>".
  if (auto* e = std::any_cast<OauthTokenEvent>(&data)) {
    base::json::Object o;
    o["UserId"] = e->UserId;
    o["Endpoint"] = e->Endpoint;
    // An empty token stays empty, so the log still shows whether one was present.
    o["Token"] = e->Token.empty() ? "" : "******";
    return blog::Structured("Data", base::json::Value(std::move(o)));
  }
  if (auto* s = std::any_cast<std::string>(&data)) return blog::String("Data", *s);
  if (auto* s = std::any_cast<const char*>(&data)) return blog::String("Data", *s);
  if (auto* i = std::any_cast<int>(&data)) return blog::Int64("Data", *i);
  if (auto* i = std::any_cast<int64_t>(&data)) return blog::Int64("Data", *i);
  if (auto* u = std::any_cast<uint32_t>(&data)) return blog::Uint32("Data", *u);
  if (auto* b = std::any_cast<bool>(&data)) return blog::Bool("Data", *b);
  if (auto* v = std::any_cast<base::json::Value>(&data)) return blog::Structured("Data", *v);
  if (!data.has_value()) return blog::Structured("Data", base::json::Value());
  return blog::String("Data", "<unprintable>");
}

}  // namespace

NotificationMgr::~NotificationMgr() {
  // Must come before Join: without a Stop the queue is still open, and the join would wait for a
  // loop that has no reason to end.
  dispatcher_.request_stop();
  Join();
}

void NotificationMgr::Join() {
  std::lock_guard lock(joinMu_);
  // Not joinable before Start or after an earlier join. A thread joining itself would throw, hence
  // the id check.
  if (dispatcher_.joinable() && dispatcher_.get_id() != std::this_thread::get_id()) {
    dispatcher_.join();
  }
}

void NotificationMgr::Start() {
  std::lock_guard lock(chanMu_);
  // Stop leaves the pointer set, so a stopped manager cannot be started again.
  if (eventChan_) return;
  eventChan_ = std::make_shared<base::Channel<eventMsg>>(kEventQueueSize);
  // The new thread first takes chanMu_, so it proceeds only once this assignment is complete.
  dispatcher_ = std::jthread([this](std::stop_token stop) { dispatch(stop); });
}

void NotificationMgr::Stop() {
  std::shared_ptr<base::Channel<eventMsg>> ch;
  {
    std::lock_guard lock(chanMu_);
    ch = eventChan_;
  }
  if (ch) ch->Close();
}

base::Error NotificationMgr::RegisterEvent(EventCode code, const std::string& name,
                                           CallbackFunc callback) {
  std::lock_guard lock(mu_);
  // Creates the slot even when the callback is then refused; events for that code are then logged
  // but reach nobody.
  auto& slot = eventList_[code];
  if (!slot) {
    slot = std::make_unique<eventNotification>();
    slot->code = code;
  }
  std::lock_guard codeLock(slot->mu);
  if (!callback) return errInvalidCallback;
  if (slot->callbackList.contains(name)) return errAlreadyRegister;
  slot->callbackList.emplace(name, std::move(callback));
  return {};
}

void NotificationMgr::Post(EventCode code, std::any data) {
  blog::Debugf("Post", {blog::Uint32("Code", code)});
  std::shared_ptr<base::Channel<eventMsg>> ch;
  {
    std::lock_guard lock(chanMu_);
    ch = eventChan_;
  }
  if (ch) (void)ch->TrySend(eventMsg{code, std::move(data)});
}

bool NotificationMgr::WaitStopped(std::chrono::milliseconds timeout) {
  std::unique_lock lock(stoppedMu_);
  // The predicate covers spurious wakeups and a dispatcher that ended before this call.
  return stoppedCv_.wait_for(lock, timeout, [&] { return stopped_; });
}

void NotificationMgr::dispatch(std::stop_token stop) {
  std::shared_ptr<base::Channel<eventMsg>> ch;
  {
    std::lock_guard lock(chanMu_);
    ch = eventChan_;
  }
  // The owner's stop (its destruction) ends the wait; Stop only closes the queue.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // If the stop was already requested, this runs cancel at once, so an early stop is not lost.
  std::stop_callback onStop(stop, cancel);
  for (;;) {
    std::optional<eventMsg> msg = ch->Receive(ctx);
    if (!msg) break;
    eventNotification* n = nullptr;
    {
      std::lock_guard lock(mu_);
      auto it = eventList_.find(msg->code);
      // The pointer outlives the lock because slots are heap-allocated and never erased.
      if (it != eventList_.end()) n = it->second.get();
    }
    if (n == nullptr) continue;  // nobody listens to this code
    blog::Debugf("notify", {blog::Uint32("Code", msg->code), dataField(msg->data)});
    deliver(*n, *msg);
  }
  // Only a closed queue is announced; a cancelled context means the owner is being destroyed.
  if (!ctx.Done()) {
    blog::Infof("Exit");
    static constexpr char kExit[] = "Exit\n";
    // The array holds 6 bytes with its terminator, so 5 are written.
    [[maybe_unused]] ssize_t w = ::write(STDOUT_FILENO, kExit, sizeof kExit - 1);
  }
  std::lock_guard lock(stoppedMu_);
  stopped_ = true;
  stoppedCv_.notify_all();
}

void NotificationMgr::deliver(eventNotification& n, const eventMsg& msg) {
  std::lock_guard lock(n.mu);
  // The map is sorted, so callbacks run in order of name, not of registration.
  for (auto& [name, callback] : n.callbackList) {
    // A callback that throws must not end the dispatcher and with it every later event.
    try {
      callback(msg.data);
    } catch (const std::exception& e) {
      blog::Errorf("NotifyCallbackFailed",
                   {blog::Uint32("Code", msg.code), blog::String("Name", name),
                    blog::String("error", e.what())});
    } catch (...) {
      blog::Errorf("NotifyCallbackFailed",
                   {blog::Uint32("Code", msg.code), blog::String("Name", name)});
    }
  }
}

NotificationMgr& GetNotificationMgr() {
  // Lives until the process ends; never destroyed, so no exit-time join can hang.
  static NotificationMgr* mgr = new NotificationMgr();
  return *mgr;
}

}  // namespace datatransfer::notification
