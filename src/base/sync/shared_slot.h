// One shared pointer that many threads read and any thread may replace: the process's default
// logger, an installed provider, a connection's current metadata.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace base {

// A read copies the pointer under a lock, and a replacement swaps it under the same lock, so
// every read is ordered with every replacement, before or after it. The standard library's
// atomic shared pointer does not give ThreadSanitizer that order: its load ends with a relaxed
// unlock, so a load in one thread and a later store in another are reported as a race. The lock
// is held for a pointer copy only (one reference count added), short enough for every log line
// to read the default logger; a replaced value is released after the lock, so that its
// destructor may read the slot again.
template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  void Store(std::shared_ptr<T> value) {
    {
      std::lock_guard lock(mu_);
      value_.swap(value);
    }
    // `value` holds the replaced pointer here, released outside the lock.
  }

 private:
  mutable std::mutex mu_;  // guards value_
  std::shared_ptr<T> value_;
};

}  // namespace base
