// Waits for a set of tasks to finish: Add before starting each, Done when it ends, Wait for
// the count to reach zero.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/context/context.h"

namespace base {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds `n` (may be negative) to the count. A count below zero is a programming error that
  // would let a waiter go early: the process is ended with a message.
  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  // Blocks until the count is zero.
  void Wait();
  // Same, or until the context ends; true when the count reached zero.
  bool Wait(const Context& ctx);

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable_any cv_;
  int64_t count_ = 0;
};

}  // namespace base
