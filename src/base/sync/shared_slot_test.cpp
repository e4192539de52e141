#include "base/sync/shared_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace base {
namespace {

// One thread reads the slot in a loop while another replaces its value. Every read is a value
// that was stored, whole, and never older than one read before it; under ThreadSanitizer every
// read is ordered with the replacements after it, so nothing is reported.
TEST(SharedSlot, ReadsWhileAnotherThreadReplacesTheValueSeeWholeStoredValues) {
  SharedSlot<const int> slot(std::make_shared<const int>(0));
  constexpr int kChangesSeen = 200;
  std::atomic<bool> readerDone{false};
  int backwards = 0;
  std::jthread reader([&] {
    int last = 0;
    for (int changes = 0; changes < kChangesSeen;) {
      const std::shared_ptr<const int> value = slot.Load();
      if (*value < last) ++backwards;
      if (*value != last) ++changes;
      last = *value;
    }
    readerDone = true;
  });
  int stored = 0;
  while (!readerDone) slot.Store(std::make_shared<const int>(++stored));
  reader.join();
  EXPECT_EQ(backwards, 0);
  EXPECT_EQ(*slot.Load(), stored);
}

// A value's destructor may read the slot that held it (a logger that logs as it goes): the
// replaced value is released after the lock, so another thread that reads the slot while the
// destructor runs gets the replacement at once.
TEST(SharedSlot, AReplacedValueIsReleasedOutsideTheLock) {
  struct Released {
    std::function<void()> onRelease;
    ~Released() {
      if (onRelease) onRelease();
    }
  };
  SharedSlot<const Released> slot;
  auto replacement = std::make_shared<const Released>();
  std::promise<std::shared_ptr<const Released>> read;
  std::jthread other;  // joined after the slot is unlocked, whatever the slot does
  bool readInTime = false;
  slot.Store(std::make_shared<const Released>([&] {
    other = std::jthread([&] { read.set_value(slot.Load()); });
    auto value = read.get_future();
    readInTime = value.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (readInTime) {
      EXPECT_EQ(value.get(), replacement);
    }
  }));
  slot.Store(replacement);
  EXPECT_TRUE(readInTime) << "the slot was locked while the replaced value went";
}

}  // namespace
}  // namespace base
