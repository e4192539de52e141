// A closable queue between threads, for designs that really are a channel.
//
// Capacity N > 0 buffers up to N items; kUnbounded never blocks a sender; capacity 0 is an
// unbuffered hand-off: Send returns only once a receiver has taken the item. After Close no
// item is accepted; receivers still get what is buffered, then nullopt. An unbuffered item
// whose Send is still blocked when Close is called is withdrawn, and that Send fails; one that
// TrySend accepted stays to be received.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>

#include "base/context/context.h"
#include "base/error/error.h"

namespace base {

inline const Error ErrChannelClosed = NewError("send on closed channel");

template <typename T>
class Channel {
 public:
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until the item is buffered (or, unbuffered, taken by a receiver). Fails with
  // ErrChannelClosed when the channel is or gets closed first, or with ctx.Err() when the
  // context ends first; the item is then dropped.
  Error Send(const Context& ctx, T item) {
    std::unique_lock lock(mu_);
    if (capacity_ == 0) return sendUnbuffered(ctx, lock, std::move(item));
    const bool ok = ctx.Wait(send_cv_, lock, [&] { return closed_ || queue_.size() < capacity_; });
    if (closed_) return ErrChannelClosed;
    if (!ok) return doneError(ctx);
    queue_.push_back(std::move(item));
    recv_cv_.notify_one();
    return {};
  }

  // Queues the item only if that needs no waiting: there is buffer space, or (unbuffered) a
  // receiver is waiting and nothing else is on offer. False when full or closed.
  bool TrySend(T item) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0) {
      if (!offered_.empty() || waiting_receivers_ == 0) return false;
      // No sender waits for this one: it stays on offer to the next receiver.
      offered_.push_back({std::move(item), 0});
    } else {
      if (queue_.size() >= capacity_) return false;
      queue_.push_back(std::move(item));
    }
    recv_cv_.notify_one();
    return true;
  }

  // Blocks until an item is there. Nullopt when the channel is closed and drained, or when the
  // context ends first (tell the two apart with ctx.Err()).
  std::optional<T> Receive(const Context& ctx) {
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    ctx.Wait(recv_cv_, lock, [&] { return closed_ || hasItem(); });
    --waiting_receivers_;
    return takeLocked();
  }

  // An item if one is there now.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return takeLocked();
  }

  // Idempotent. Wakes every waiting sender and receiver.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    // A blocked sender's offer is withdrawn (its Send fails); one that TrySend accepted has
    // been reported sent and stays for the receivers, like a buffered item.
    std::erase_if(offered_, [](const Offer& o) { return o.ticket != 0; });
    send_cv_.notify_all();
    recv_cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Buffered items (for an unbuffered channel: items on offer).
  size_t Size() const {
    std::lock_guard lock(mu_);
    return capacity_ == 0 ? offered_.size() : queue_.size();
  }

 private:
  // An unbuffered item on offer, with the ticket its sender waits on (0: no sender waits).
  struct Offer {
    T item;
    uint64_t ticket;
  };

  static Error doneError(const Context& ctx) {
    Error err = ctx.Err();
    return err ? err : ErrCanceled;
  }

  bool hasItem() const { return capacity_ == 0 ? !offered_.empty() : !queue_.empty(); }

  std::optional<T> takeLocked() {
    if (capacity_ != 0) {
      if (queue_.empty()) return std::nullopt;
      std::optional<T> v(std::move(queue_.front()));
      queue_.pop_front();
      send_cv_.notify_one();  // room for a waiting sender
      return v;
    }
    if (offered_.empty()) return std::nullopt;
    std::optional<T> v(std::move(offered_.front().item));
    if (offered_.front().ticket != 0) taken_ = offered_.front().ticket;
    offered_.pop_front();
    // The sender of this item and the senders waiting to offer wait on different conditions.
    send_cv_.notify_all();
    return v;
  }

  Error sendUnbuffered(const Context& ctx, std::unique_lock<std::mutex>& lock, T item) {
    // One item is on offer at a time, so tickets are taken in order.
    if (!ctx.Wait(send_cv_, lock, [&] { return closed_ || offered_.empty(); }) && !closed_) {
      return doneError(ctx);
    }
    if (closed_) return ErrChannelClosed;
    const uint64_t ticket = ++next_ticket_;
    offered_.push_back({std::move(item), ticket});
    recv_cv_.notify_one();
    ctx.Wait(send_cv_, lock, [&] { return closed_ || taken_ >= ticket; });
    if (taken_ >= ticket) return {};
    // Not taken: withdraw the offer unless Close already did.
    if (!offered_.empty() && offered_.front().ticket == ticket) {
      offered_.pop_front();
      send_cv_.notify_all();
    }
    return closed_ ? ErrChannelClosed : doneError(ctx);
  }

  const size_t capacity_;
  // Guards every member below.
  mutable std::mutex mu_;
  std::condition_variable_any send_cv_;  // senders: room, an empty offer slot, an offer taken
  std::condition_variable_any recv_cv_;  // receivers: an item
  bool closed_ = false;
  std::deque<T> queue_;        // buffered channels
  std::deque<Offer> offered_;  // unbuffered channels: at most one item on offer
  size_t waiting_receivers_ = 0;
  uint64_t next_ticket_ = 0;  // last ticket handed to an unbuffered sender
  uint64_t taken_ = 0;        // highest ticket whose item a receiver has taken
};

}  // namespace base
