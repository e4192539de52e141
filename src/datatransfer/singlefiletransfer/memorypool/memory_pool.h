// A pool of fixed-size byte buffers with a queue of callers waiting for buffers.
//
// Buffers are made once with the pool and lent out by reference; a caller that needs more
// than are free can wait, and returned buffers serve the waiters in rank order (lower
// priority first, then the smaller request, then the earlier one).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"

namespace datatransfer::singlefiletransfer::memorypool {

// The end of the input of a reader.
inline const base::Error ErrEOF = base::NewError("EOF");

// A source of bytes: puts up to `len` bytes into `buf` and returns how many; 0 means the end
// of the input. An error ends the reading.
using Reader = std::function<base::Result<size_t>(char* buf, size_t len)>;

inline constexpr int8_t opInvalid = 0;
inline constexpr int8_t opRead = -1;

class MemBuffer {
 public:
  MemBuffer(int id, size_t size);
  MemBuffer(const MemBuffer&) = delete;
  MemBuffer& operator=(const MemBuffer&) = delete;

  // Empties the buffer.
  void Reset();
  // The buffer's own lock for its users; the pool never takes it.
  void WLock() { lock_.lock(); }
  void WUnlock() { lock_.unlock(); }
  void RLock() { lock_.lock_shared(); }
  void RUnlock() { lock_.unlock_shared(); }
  // True while no reader holds the buffer.
  bool Writable() const { return readerCount_ == 0; }
  // The bytes held.
  std::span<const uint8_t> Bytes() const { return {buf_.data(), length_}; }
  uint8_t* Data() { return buf_.data(); }
  size_t Len() const { return length_; }
  size_t Cap() const { return buf_.size(); }
  size_t WritableSize() const { return buf_.size() - length_; }
  int ID() const { return id_; }

  // Fills the free space from `reader`: returns the count read and no error when the buffer
  // became full (also 0 for a buffer that was full already), ErrEOF when the reader ended
  // first, or the reader's error.
  std::pair<size_t, base::Error> ReadFrom(const Reader& reader);

 private:
  std::vector<uint8_t> buf_;
  size_t length_ = 0;
  int8_t lastRead_ = opInvalid;
  const int id_;
  int32_t readerCount_ = 0;
  std::shared_mutex lock_;
};

using BufferPtr = std::shared_ptr<MemBuffer>;
using BufferList = std::vector<BufferPtr>;

class MemoryPool {
 public:
  MemoryPool(size_t bufferSize, int residentBufferCount, int maxTempBufferCount);
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;

  // Up to `n` free buffers, without waiting (possibly fewer, possibly none).
  BufferList ApplyBuffer(int64_t n);
  // Exactly `n` buffers, waiting for them when fewer are free. Fails with the context's error
  // when it ends first, and with ErrTooManyBuffers at once when the pool does not have `n`.
  base::Result<BufferList> WaiteBuffer(const base::Context& ctx, int64_t n);
  // Gives buffers back (emptied) and serves waiting callers.
  void ReturnBuffer(const BufferList& buffers);
  // Nothing to release: buffers are freed with the pool.
  base::Error Release();
  size_t BufferSize() const { return bufferSize_; }
  // Buffers free at this moment.
  size_t AvailableCount() const;
  // Requests waiting at this moment.
  size_t WaitingCount() const;

 private:
  struct bufToke;
  struct tokeLess;
  void serveWaiters();  // with mu_ held

  const size_t bufferSize_;
  const int residentBufferCount_;
  const int maxTempBufferCount_;  // kept; no temporary buffers are made
  mutable std::mutex mu_;         // guards everything below
  std::list<BufferPtr> availableBuffers_;
  std::map<int, BufferPtr> inUseBufferMap_;
  std::vector<std::shared_ptr<bufToke>> waitQueue_;  // a binary min-heap by rank
  uint64_t seq_ = 0;                                 // breaks ties of equal start times
};

// WaiteBuffer asked for more buffers than the pool holds.
inline const base::Error ErrTooManyBuffers =
    base::NewError("memorypool: more buffers wanted than the pool holds");

}  // namespace datatransfer::singlefiletransfer::memorypool
