// Waiting on a condition that another thread makes true, with a deadline, for state that
// offers nothing to wait on (counters of a fake, sizes of a queue).
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Tests `pred` every 2 ms until it holds (true) or `timeout` has passed (false).
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the polling period
  }
  return true;
}

}  // namespace testsupport
