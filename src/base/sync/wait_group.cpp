/*
 * Keeps one count under a mutex: Add changes it and wakes the waiters at zero, and both Waits
 * sleep until then, one of them also ending with its context.
 */
#include "base/sync/wait_group.h"

#include <cstdio>
#include <cstdlib>

namespace base {

void WaitGroup::Add(int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fputs("base::WaitGroup: negative counter\n", stderr);
    std::abort();
  }
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  return ctx.Wait(cv_, lock, [&] { return count_ == 0; });
}

}  // namespace base
