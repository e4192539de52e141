/*
 * Exercises the bus through its public calls, with handlers that record what they saw in captured
 * locals. The tests cover synchronous order, serial asynchronous delivery, Unsubscribe meeting a
 * run in progress, and removal by once-subscribers or by a handler itself. WaitAsync is called
 * before asynchronous results are checked, since Publish may return before the handler has run.
 */
#include "platform/eventbus/eventbus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace platform::eventbus {
namespace {

using namespace std::chrono_literals;

int first(std::span<const std::any> args) { return std::any_cast<int>(args[0]); }

TEST(EventBusTest, SyncSubscribersRunOnThePublisherInOrder) {
  EventBus bus;
  std::vector<std::string> seen;
  const auto me = std::this_thread::get_id();
  ASSERT_TRUE(bus.Subscribe("t", [&](auto args) {
    EXPECT_EQ(std::this_thread::get_id(), me);
    seen.push_back("a" + std::to_string(first(args)));
  }));
  ASSERT_TRUE(
      bus.Subscribe("t", [&](auto args) { seen.push_back("b" + std::to_string(first(args))); }));
  EXPECT_TRUE(bus.HasCallback("t"));
  EXPECT_FALSE(bus.HasCallback("other"));
  bus.Publish("t", 1);
  bus.Publish("other", 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b1"}));
  // An empty std::function is refused, and the failed Result tests false.
  EXPECT_FALSE(bus.Subscribe("t", Handler()));
}

TEST(EventBusTest, AsyncSubscriberRunsOneAtATimeOnOneThreadInOrder) {
  EventBus bus;
  std::mutex mu;
  std::vector<int> seen;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  ASSERT_TRUE(bus.SubscribeAsync(
      "t",
      [&](auto args) {
        // fetch_add returns the previous count, so anything but 0 means another run had not
        // finished.
        if (running.fetch_add(1) != 0) overlapped = true;
        {
          std::lock_guard lock(mu);
          seen.push_back(first(args));
          threads.insert(std::this_thread::get_id());
        }
        running.fetch_sub(1);
      },
      true));
  for (int i = 0; i < 200; ++i) bus.Publish("t", i);
  bus.WaitAsync();
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  EXPECT_FALSE(overlapped);
}

TEST(EventBusTest, UnsubscribeStopsDeliveryAndWaitsForARunningOne) {
  EventBus bus;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<int> runs{0};
  auto id = bus.SubscribeAsync(
      "t",
      [&](auto) {
        std::unique_lock lock(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        ++runs;
      },
      true);
  ASSERT_TRUE(id);
  bus.Publish("t", 1);
  {
    // Waiting for `entered` guarantees that Unsubscribe below meets a handler in mid-run, not a
    // delivery still in the queue.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  // The release comes from a second thread because Unsubscribe blocks this one until the handler
  // returns.
  std::thread releaser([&] {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  });
  EXPECT_FALSE(bus.Unsubscribe("t", *id));
  releaser.join();
  EXPECT_EQ(runs.load(), 1);  // the run in progress ended before Unsubscribe returned
  bus.Publish("t", 2);
  bus.WaitAsync();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(bus.HasCallback("t"));
  EXPECT_EQ(bus.Unsubscribe("t", *id), ErrNoSuchSubscription);
}

TEST(EventBusTest, OnceSubscribersRunOnceAndAHandlerMayUnsubscribeItself) {
  EventBus bus;
  int once = 0, onceAsync = 0, self = 0;
  // The handler needs its own id, which exists only after Subscribe returns; it is captured by
  // reference and filled in before the first Publish.
  SubscriptionID selfID = 0;
  ASSERT_TRUE(bus.SubscribeOnce("t", [&](auto) { ++once; }));
  ASSERT_TRUE(bus.SubscribeOnceAsync("t", [&](auto) { ++onceAsync; }));
  auto id = bus.Subscribe("t", [&](auto) {
    ++self;
    EXPECT_FALSE(bus.Unsubscribe("t", selfID));
  });
  ASSERT_TRUE(id);
  selfID = *id;
  bus.Publish("t", 1);
  bus.Publish("t", 2);
  bus.WaitAsync();
  EXPECT_EQ(once, 1);
  EXPECT_EQ(onceAsync, 1);
  // The first publication runs the handler, which removes itself, so the second finds it gone and
  // the count stays at 1.
  EXPECT_EQ(self, 1);
  EXPECT_FALSE(bus.HasCallback("t"));
}

}  // namespace
}  // namespace platform::eventbus
