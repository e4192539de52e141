/*
 * These tests check lending, filling and waiting through the public interface of the pool and its
 * buffers. The waiting tests first drain the pool, start threads that block in WaiteBuffer, and
 * poll WaitingCount until the requests are queued. Only then do they return buffers or cancel, so
 * the outcome does not depend on how fast the threads start. Buffer ids, numbered from 0 in
 * creation order, show which buffers were handed out.
 */
#include "datatransfer/singlefiletransfer/memorypool/memory_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace datatransfer::singlefiletransfer::memorypool {
namespace {

std::vector<int> ids(const BufferList& l) {
  std::vector<int> out;
  for (auto& b : l) out.push_back(b->ID());
  return out;
}

// A reader over a text, handing out at most `chunk` bytes per call.
Reader textReader(std::string text, size_t chunk = 4) {
  // The position is shared so that copies of the std::function continue from the same place, and
  // so that the non-mutable lambda can advance it.
  auto pos = std::make_shared<size_t>(0);
  return [text = std::move(text), pos, chunk](char* buf, size_t len) -> base::Result<size_t> {
    // Once the text is used up the minimum is 0, which ReadFrom takes as the end of the input.
    size_t n = std::min({len, chunk, text.size() - *pos});
    std::memcpy(buf, text.data() + *pos, n);
    *pos += n;
    return n;
  };
}

TEST(MemoryPool, LendsWhatIsFreeWithoutWaiting) {
  MemoryPool empty(0, 0, 0);
  EXPECT_TRUE(empty.ApplyBuffer(3).empty());
  EXPECT_FALSE(empty.Release());

  MemoryPool pool(16, 3, 0);
  BufferList got = pool.ApplyBuffer(5);
  // Five are asked for but three exist, so the call gives all three in creation order.
  EXPECT_EQ(ids(got), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(pool.AvailableCount(), 0u);
  pool.ReturnBuffer({got[1]});
  EXPECT_EQ(ids(pool.ApplyBuffer(5)), (std::vector<int>{1}));
  EXPECT_EQ(pool.BufferSize(), 16u);
}

TEST(MemBuffer, ReadFromFillsTheFreeSpace) {
  MemoryPool pool(16, 1, 0);
  BufferPtr b = pool.ApplyBuffer(1).at(0);
  // The reader delivers 4, 4 and 2 bytes, then 0, so the end arrives with 6 bytes still free.
  auto [n, err] = b->ReadFrom(textReader("0123456789"));
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(err, ErrEOF);
  EXPECT_EQ(b->Len(), 10u);
  EXPECT_EQ(b->WritableSize(), 6u);
  // Six bytes are free: the reader gives 4, then is offered only 2. The buffer is full before the
  // end of the text is seen, so no error comes back.
  auto [n2, err2] = b->ReadFrom(textReader("abcdefgh"));
  EXPECT_EQ(n2, 6u);
  EXPECT_FALSE(err2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b->Bytes().data()), b->Len()),
            "0123456789abcdef");
  auto [n3, err3] = b->ReadFrom(textReader("more"));
  EXPECT_EQ(n3, 0u);
  EXPECT_FALSE(err3) << "a full buffer reads nothing";

  const base::Error broken = base::NewError("broken");
  b->Reset();
  auto [n4, err4] =
      b->ReadFrom([&](char*, size_t) -> base::Result<size_t> { return base::Fail(broken); });
  EXPECT_EQ(n4, 0u);
  EXPECT_EQ(err4, broken);
  // A returned buffer comes back empty.
  ASSERT_TRUE(b->ReadFrom(textReader("xy")).first == 2);
  pool.ReturnBuffer({b});
  EXPECT_EQ(pool.ApplyBuffer(1).at(0)->Len(), 0u);
}

// Waits, with a deadline, until `pred` holds.
template <typename Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(MemoryPool, WaitersAreServedByRankWhenBuffersComeBack) {
  MemoryPool pool(8, 3, 0);
  // With nothing free, both requests below have to queue.
  BufferList all = pool.ApplyBuffer(3);

  // Each result is read only once its flag says the waiter has stored it.
  std::optional<base::Result<BufferList>> big, small;
  std::atomic<bool> bigDone{false}, smallDone{false};
  // The threads are declared after the results and flags they write, so they are joined before
  // those are destroyed.
  std::jthread wantsTwo([&] {
    big = pool.WaiteBuffer(base::Context::Background(), 2);
    bigDone.store(true);
  });
  std::jthread wantsOne([&] {
    small = pool.WaiteBuffer(base::Context::Background(), 1);
    smallDone.store(true);
  });
  // Both requests must be queued before the first return, or the ranking between them would not be
  // tested.
  ASSERT_TRUE(eventually([&] { return pool.WaitingCount() == 2; }));
  // Both wait; each return serves the best request that fits.
  pool.ReturnBuffer({all[0]});
  ASSERT_TRUE(eventually([&] { return smallDone.load(); }));
  ASSERT_TRUE(*small);
  EXPECT_EQ(ids(**small), (std::vector<int>{0}));
  EXPECT_FALSE(bigDone.load());
  pool.ReturnBuffer({all[1]});
  EXPECT_FALSE(bigDone.load()) << "one free buffer does not serve a request for two";
  pool.ReturnBuffer({all[2]});
  // Joining makes the result of the other thread readable without looking at its flag.
  wantsTwo.join();
  ASSERT_TRUE(*big);
  // Buffer 1 stayed free after its return, and buffer 2 joined it behind; both are lent in that
  // order.
  EXPECT_EQ(ids(**big), (std::vector<int>{1, 2}));
  EXPECT_EQ(pool.AvailableCount(), 0u);
}

TEST(MemoryPool, AWaitEndsWithItsContextAndNeverForMoreThanThePoolHolds) {
  MemoryPool pool(8, 2, 0);
  BufferList all = pool.ApplyBuffer(2);
  // This call runs on the test's own thread with a context nobody cancels, so it has to fail
  // without waiting.
  EXPECT_EQ(pool.WaiteBuffer(base::Context::Background(), 3).error(), ErrTooManyBuffers);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::optional<base::Result<BufferList>> got;
  // The thread captures its own copy of the context.
  std::jthread waiter([&, ctx = ctx] { got = pool.WaiteBuffer(ctx, 1); });
  ASSERT_TRUE(eventually([&] { return pool.WaitingCount() == 1; }));
  cancel();
  waiter.join();
  ASSERT_FALSE(*got);
  EXPECT_TRUE(base::Is(got->error(), base::ErrCanceled));
  // The abandoned request takes nothing from later callers.
  pool.ReturnBuffer(all);
  // Had the cancelled request stayed queued, the return would have served it and left only 1
  // buffer free.
  EXPECT_EQ(pool.AvailableCount(), 2u);
}

}  // namespace
}  // namespace datatransfer::singlefiletransfer::memorypool
