/*
 * Buffers move between a free list and a map of lent ones, with one mutex guarding both and the
 * queue of waiting requests. A request that cannot be met at once is queued as a shared record and
 * its thread sleeps on that record's condition variable. Returning buffers puts them back on the
 * free list and then runs the serving pass, which fills records directly and wakes their threads.
 * A woken caller therefore finds its buffers already booked as lent and does not compete for them
 * again.
 */
#include "datatransfer/singlefiletransfer/memorypool/memory_pool.h"

#include <algorithm>

namespace datatransfer::singlefiletransfer::memorypool {

MemBuffer::MemBuffer(int id, size_t size) : buf_(size), id_(id) {}

void MemBuffer::Reset() {
  length_ = 0;
  lastRead_ = opInvalid;
}

// Appends after the bytes already held. Bytes read before an end or an error stay in the buffer
// and are included in the returned count.
std::pair<size_t, base::Error> MemBuffer::ReadFrom(const Reader& reader) {
  lastRead_ = opInvalid;
  size_t total = 0;
  while (length_ < buf_.size()) {
    auto n = reader(reinterpret_cast<char*>(buf_.data() + length_), buf_.size() - length_);
    if (!n) return {total, n.error()};
    if (*n == 0) return {total, ErrEOF};
    length_ += *n;
    total += *n;
  }
  return {total, base::Error()};
}

// One waiting request. `served` is set under the pool lock once `buffers` hold what it asked.
struct MemoryPool::bufToke {
  // WaiteBuffer leaves this at 0, so its requests are ranked by size first and then by age.
  int priority = 0;
  int64_t applyCount = 0;
  std::chrono::steady_clock::time_point startTime;
  uint64_t seq = 0;
  int index = -1;
  bool served = false;
  BufferList buffers;
  std::condition_variable_any wg;
};

// Heap order: the request that ranks first is the "greatest" for std::push_heap.
struct MemoryPool::tokeLess {
  // True means `a` ranks behind `b`, hence the reversed comparisons: with equal priorities, a
  // request for 2 compares less than a request for 1, and the smaller one reaches the front of the
  // heap.
  bool operator()(const std::shared_ptr<bufToke>& a, const std::shared_ptr<bufToke>& b) const {
    if (a->priority != b->priority) return a->priority > b->priority;
    if (a->applyCount != b->applyCount) return a->applyCount > b->applyCount;
    if (a->startTime != b->startTime) return a->startTime > b->startTime;
    return a->seq > b->seq;
  }
};

MemoryPool::MemoryPool(size_t bufferSize, int residentBufferCount, int maxTempBufferCount)
    : bufferSize_(bufferSize),
      residentBufferCount_(residentBufferCount),
      maxTempBufferCount_(maxTempBufferCount) {
  for (int i = 0; i < residentBufferCount_; i++) {
    availableBuffers_.push_back(std::make_shared<MemBuffer>(i, bufferSize_));
  }
}

// Takes from the front while returns go to the back, so the buffer free the longest is lent first.
// The wait queue is not consulted, and `n` of 0 or less gives an empty list.
BufferList MemoryPool::ApplyBuffer(int64_t n) {
  std::lock_guard lock(mu_);
  BufferList out;
  while (n-- > 0 && !availableBuffers_.empty()) {
    BufferPtr b = availableBuffers_.front();
    availableBuffers_.pop_front();
    inUseBufferMap_[b->ID()] = b;
    out.push_back(std::move(b));
  }
  return out;
}

base::Result<BufferList> MemoryPool::WaiteBuffer(const base::Context& ctx, int64_t n) {
  std::unique_lock lock(mu_);
  // Such a request could not be served even with every buffer free, so it must not enter the
  // queue.
  if (n > residentBufferCount_) return base::Fail(ErrTooManyBuffers);
  if (n <= 0) return BufferList{};
  // The direct path is open only while nobody waits; otherwise a newcomer goes through the queue,
  // where rank decides.
  if (static_cast<int64_t>(availableBuffers_.size()) >= n && waitQueue_.empty()) {
    BufferList out;
    for (int64_t i = 0; i < n; i++) {
      BufferPtr b = availableBuffers_.front();
      availableBuffers_.pop_front();
      inUseBufferMap_[b->ID()] = b;
      out.push_back(std::move(b));
    }
    return out;
  }
  auto toke = std::make_shared<bufToke>();
  toke->applyCount = n;
  toke->startTime = std::chrono::steady_clock::now();
  toke->seq = seq_++;
  waitQueue_.push_back(toke);
  std::push_heap(waitQueue_.begin(), waitQueue_.end(), tokeLess{});
  // Free buffers may serve this request, or one ranked ahead of it, at once.
  serveWaiters();
  // The condition is the `served` flag and not the number of free buffers, because serveWaiters
  // has already moved the buffers into the record.
  if (!ctx.Wait(toke->wg, lock, [&] { return toke->served; })) {
    // Ended while waiting: leave the queue so nothing is handed to a caller that is gone.
    auto it = std::find(waitQueue_.begin(), waitQueue_.end(), toke);
    if (it != waitQueue_.end()) {
      waitQueue_.erase(it);
      // Erasing from the middle breaks the heap order that the next std::pop_heap relies on, so
      // the heap is rebuilt.
      std::make_heap(waitQueue_.begin(), waitQueue_.end(), tokeLess{});
    }
    base::Error err = ctx.Err();
    return base::Fail(err ? err : base::ErrCanceled);
  }
  return std::move(toke->buffers);
}

void MemoryPool::ReturnBuffer(const BufferList& buffers) {
  std::lock_guard lock(mu_);
  for (const BufferPtr& b : buffers) {
    // Erasing doubles as the membership test: a buffer given back twice is skipped the second time
    // and cannot enter the free list twice.
    if (!b || inUseBufferMap_.erase(b->ID()) == 0) continue;  // not lent by this pool
    b->Reset();
    availableBuffers_.push_back(b);
  }
  // Runs once after the whole batch is free, so that a request for several buffers can be met by
  // one return.
  serveWaiters();
}

// Tries every queued request once in rank order. With 2 buffers free and requests for 1 and 2
// waiting, the first is served and the second, finding 1 left, is set aside.
void MemoryPool::serveWaiters() {
  std::vector<std::shared_ptr<bufToke>> setAside;
  while (!waitQueue_.empty()) {
    std::pop_heap(waitQueue_.begin(), waitQueue_.end(), tokeLess{});
    std::shared_ptr<bufToke> toke = std::move(waitQueue_.back());
    waitQueue_.pop_back();
    toke->index = -1;
    if (toke->applyCount > static_cast<int64_t>(availableBuffers_.size())) {
      setAside.push_back(std::move(toke));
      continue;
    }
    for (int64_t i = 0; i < toke->applyCount; i++) {
      BufferPtr b = availableBuffers_.front();
      availableBuffers_.pop_front();
      inUseBufferMap_[b->ID()] = b;
      toke->buffers.push_back(std::move(b));
    }
    toke->served = true;
    toke->wg.notify_all();
  }
  // Requests that did not fit go back only after the loop; pushed back inside it, they would be
  // popped again without end.
  for (auto& t : setAside) {
    waitQueue_.push_back(std::move(t));
    std::push_heap(waitQueue_.begin(), waitQueue_.end(), tokeLess{});
  }
}

base::Error MemoryPool::Release() {
  std::lock_guard lock(mu_);
  return base::Error();
}

size_t MemoryPool::WaitingCount() const {
  std::lock_guard lock(mu_);
  return waitQueue_.size();
}

size_t MemoryPool::AvailableCount() const {
  std::lock_guard lock(mu_);
  return availableBuffers_.size();
}

}  // namespace datatransfer::singlefiletransfer::memorypool
