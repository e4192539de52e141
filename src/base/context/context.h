// Cancellation, deadlines and request values that travel with an operation.
//
// A Context is a cheap handle to an immutable node in a tree. Cancelling a node cancels every
// node below it; a child's deadline is never later than its parent's. Blocking waits take a
// Context: they use StopToken() with condition_variable_any and wait no longer than Deadline().
// A passed deadline does not fire the stop token by itself: waits bound themselves by it and
// Err() reports it.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error/error.h"

namespace base {

inline const Error ErrCanceled = NewError("context canceled");
inline const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // The root: never cancelled, no deadline, no values.
  static Context Background();

  // A child that is cancelled by the returned function or with its parent.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child with a deadline (the earlier of the parent's and `deadline`), cancellable too.
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
  // A child that carries `value` under `key`; lookups walk up the chain.
  static Context WithValue(const Context& parent, std::string key, std::any value);

  Context();  // same as Background()

  // True once cancelled or past the deadline.
  bool Done() const;
  // No error while running; ErrCanceled or ErrDeadlineExceeded once done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Fires on cancellation (not on the deadline).
  std::stop_token StopToken() const;
  // The value stored under `key` by this context or an ancestor, or nullptr.
  const std::any* Value(std::string_view key) const;
  template <typename T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Waits until `pred` holds, the context is cancelled or its deadline passes. Returns pred().
  template <typename Lock, typename Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    auto deadline = Deadline();
    if (deadline) return cv.wait_until(lock, StopToken(), *deadline, pred);
    return cv.wait(lock, StopToken(), pred);
  }
  // As Wait, bounded also by `until`.
  template <typename Lock, typename Pred>
  bool WaitUntil(std::condition_variable_any& cv, Lock& lock, Clock::time_point until,
                 Pred pred) const {
    auto deadline = Deadline();
    if (deadline && *deadline < until) until = *deadline;
    return cv.wait_until(lock, StopToken(), until, pred);
  }
  // Sleeps for `d` unless cancelled first. Returns Err() (no error when the sleep completed).
  Error SleepFor(Clock::duration d) const;

  struct Node;

 private:
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

}  // namespace base
