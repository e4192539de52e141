/*
 * Exercises the channel at capacity 0, 1, 2, 16 and unbounded, first with single calls and then
 * with racing threads. Blocking calls run in helper threads; the test thread cancels or closes,
 * joins the helper, and only then reads the result it wrote. Where a race has to reach a given
 * state first, the test polls with `eventually` instead of sleeping. A Send that succeeds returns
 * an empty Error, so success is written as EXPECT_FALSE or ASSERT_FALSE.
 */
#include "base/sync/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Retries `step` until it returns true; fails the test after a generous deadline.
template <typename F>
bool eventually(F step) {
  // The deadline is looked at only after a failed step, so `step` runs at least once; callers
  // assert on the result to turn a timeout into a failure.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!step()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Channel, BufferedKeepsOrderAndDrainsAfterClose) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  EXPECT_EQ(ch.TryReceive(), 1);
  // Taking 1 left one free place, so this Send does not block, and 2 then 4 remain to be drained
  // after Close.
  EXPECT_FALSE(ch.Send(Context::Background(), 4));
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.TrySend(5));
  EXPECT_TRUE(Is(ch.Send(Context::Background(), 6), ErrChannelClosed));
  EXPECT_EQ(ch.Receive(Context::Background()), 2);
  EXPECT_EQ(ch.Receive(Context::Background()), 4);
  EXPECT_EQ(ch.Receive(Context::Background()), std::nullopt);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(Channel, UnboundedNeverRefusesASender) {
  Channel<int> ch(Channel<int>::kUnbounded);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(ch.TrySend(i));
  EXPECT_EQ(ch.Size(), 10000u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(ch.TryReceive(), i);
}

TEST(Channel, BlockedSendEndsWithItsContext) {
  Channel<int> ch(1);
  ASSERT_FALSE(ch.Send(Context::Background(), 1));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Error sent;
  std::jthread sender([&, ctx = ctx] { sent = ch.Send(ctx, 2); });
  // This may run before or after the sender blocks; the queue is full either way, so Send can end
  // only through its context.
  cancel();
  sender.join();
  EXPECT_TRUE(Is(sent, ErrCanceled));
  EXPECT_EQ(ch.Size(), 1u);

  auto [timed, cancelTimed] = Context::WithTimeout(Context::Background(), 5ms);
  EXPECT_TRUE(Is(ch.Send(timed, 3), ErrDeadlineExceeded));
  // `timed` has already expired, but Receive ignores how its wait ended and takes whatever is
  // queued.
  EXPECT_EQ(ch.Receive(timed), 1);  // an item that is there is still handed out
  EXPECT_EQ(ch.Receive(timed), std::nullopt);
}

TEST(Channel, CloseWakesBlockedSendersAndReceivers) {
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(0));
  Channel<int> empty(1);
  Channel<int> unbuffered(0);
  Error fullSent, unbufferedSent;
  // Starts non-empty so that the nullopt checked below must have come from Receive.
  std::optional<int> received = 42;
  std::jthread a([&] { fullSent = full.Send(Context::Background(), 1); });
  std::jthread b([&] { unbufferedSent = unbuffered.Send(Context::Background(), 1); });
  std::jthread c([&] { received = empty.Receive(Context::Background()); });
  // The unbuffered item is on offer once its sender is blocked.
  ASSERT_TRUE(eventually([&] { return unbuffered.Size() == 1; }));
  // Threads a and c may not be blocked yet; a call that starts after Close ends with the same
  // result.
  full.Close();
  unbuffered.Close();
  empty.Close();
  a.join();
  b.join();
  c.join();
  EXPECT_TRUE(Is(fullSent, ErrChannelClosed));
  EXPECT_TRUE(Is(unbufferedSent, ErrChannelClosed));
  EXPECT_EQ(received, std::nullopt);
  EXPECT_EQ(unbuffered.TryReceive(), std::nullopt);  // the withdrawn item is gone
  EXPECT_EQ(full.TryReceive(), 0);
}

TEST(Channel, UnbufferedSendWaitsForAReceiver) {
  Channel<std::string> ch(0);
  EXPECT_FALSE(ch.TrySend("nobody listens"));

  // Without a receiver a Send cannot complete; cancelled, it takes its item back.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Error sent;
  std::jthread sender([&, ctx = ctx] { sent = ch.Send(ctx, "withdrawn"); });
  // Cancelling before the item is on offer would end Send in its first wait and leave the
  // withdrawal untested.
  ASSERT_TRUE(eventually([&] { return ch.Size() == 1; }));
  cancel();
  sender.join();
  EXPECT_TRUE(Is(sent, ErrCanceled));
  EXPECT_EQ(ch.TryReceive(), std::nullopt);

  // With a receiver it hands over.
  std::optional<std::string> got;
  std::jthread receiver([&] { got = ch.Receive(Context::Background()); });
  ASSERT_FALSE(ch.Send(Context::Background(), "hello"));
  receiver.join();
  EXPECT_EQ(got, "hello");

  // TrySend succeeds once a receiver waits.
  std::jthread receiver2([&] { got = ch.Receive(Context::Background()); });
  // TrySend is refused until receiver2 has counted itself as waiting, hence the retries.
  ASSERT_TRUE(eventually([&] { return ch.TrySend("try"); }));
  receiver2.join();
  EXPECT_EQ(got, "try");
}

// TrySend has told its caller that the item is sent: a Close right after it must not withdraw
// it. Each round races the waiting receiver's wake-up against Close.
TEST(Channel, UnbufferedItemThatTrySendAcceptedOutlivesClose) {
  int lost = 0;
  for (int round = 0; round < 200; ++round) {
    Channel<int> ch(0);
    std::optional<int> got;
    std::jthread receiver([&] { got = ch.Receive(Context::Background()); });
    ASSERT_TRUE(eventually([&] { return ch.TrySend(round); }));
    ch.Close();
    receiver.join();
    // An item still in the channel counts as delivered; only one that is in neither place is lost.
    if (!got) got = ch.TryReceive();
    if (got != round) ++lost;
    EXPECT_EQ(ch.TryReceive(), std::nullopt);
  }
  EXPECT_EQ(lost, 0);
}

class ChannelTraffic : public testing::TestWithParam<size_t> {};

TEST_P(ChannelTraffic, EveryItemArrivesExactlyOnce) {
  constexpr int kProducers = 4, kConsumers = 3, kItems = 2000;
  Channel<int> ch(GetParam());
  // One counter per value: producer 2 sends its item 5 as 2 * 2000 + 5 = 4005, so no two producers
  // share a value.
  std::vector<std::atomic<int>> seen(kProducers * kItems);
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&] {
        while (auto v = ch.Receive(Context::Background())) seen[*v].fetch_add(1);
      });
    }
    {
      // The inner scope joins the producers before Close, so no Send can fail with
      // ErrChannelClosed.
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kItems; ++i) {
            ASSERT_FALSE(ch.Send(Context::Background(), p * kItems + i));
          }
        });
      }
    }
    // Must come before the outer scope ends: the consumers loop until Receive returns nullopt, and
    // joining them without a Close would hang.
    ch.Close();
  }
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
}

INSTANTIATE_TEST_SUITE_P(Capacities, ChannelTraffic,
                         testing::Values(size_t{0}, size_t{1}, size_t{16},
                                         Channel<int>::kUnbounded));

}  // namespace
}  // namespace base
