/*
 * Passes a fixed set of blocks round between a reading thread and its consumer. The thread takes a
 * block from free_, fills it from the descriptor and sends it through full_; Next gives out slices
 * of it and returns it to free_ once used up. With no free block the thread waits, so buffers stay
 * at depth times blockSize. Next keeps its position in plain members, so calls to it must not
 * overlap.
 */
#include "datatransfer/singlefiletransfer/zel/upload/read_ahead.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace datatransfer::singlefiletransfer::zel::upload {

readAhead::readAhead(int fd, size_t blockSize, size_t depth) : free_(depth + 1), full_(depth + 1) {
  for (size_t i = 0; i < depth; ++i) {
    (void)free_.TrySend(block{std::vector<char>(blockSize), 0, {}});  // room for each
  }
  reader_ = std::jthread([this, fd] { run(fd); });
}

// Both channels are closed before the join so that a reader waiting on either one wakes up;
// joining first could wait forever.
readAhead::~readAhead() {
  free_.Close();
  full_.Close();
  if (reader_.joinable()) reader_.join();
}

void readAhead::run(int fd) {
  const base::Context background;
  while (std::optional<block> b = free_.Receive(background)) {
    b->len = 0;
    bool last = false;
    // read may give fewer bytes than asked for, so the loop goes on until the block is full; a
    // short block therefore means the end or an error.
    while (b->len < b->data.size()) {
      const ssize_t n = ::read(fd, b->data.data() + b->len, b->data.size() - b->len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        b->err = base::Errorf("read: {}", std::strerror(errno));
        last = true;
        break;
      }
      if (n == 0) {
        last = true;
        break;
      }
      b->len += static_cast<size_t>(n);
    }
    // Fails only once the consumer has gone.
    if (full_.Send(background, std::move(*b)) || last) return;
  }
}

base::Result<std::span<const char>> readAhead::Next(size_t max) {
  if (current_ && pos_ == current_->len) {
    // Bytes read before a failure are given out first. The block is kept, so later calls give the
    // same error again.
    if (current_->err) return base::Fail(current_->err);
    if (current_->len < current_->data.size()) ended_ = true;  // a short block is the last
    (void)free_.TrySend(std::move(*current_));  // back to the reader; room for every block
    current_.reset();
  }
  if (ended_) return std::span<const char>();
  if (!current_) {
    current_ = full_.Receive(base::Context());
    pos_ = 0;
    if (!current_) return std::span<const char>();
    if (current_->len == 0) {
      ended_ = true;
      if (current_->err) return base::Fail(current_->err);
      return std::span<const char>();
    }
  }
  const size_t n = std::min(max, current_->len - pos_);
  std::span<const char> out(current_->data.data() + pos_, n);
  pos_ += n;
  return out;
}

}  // namespace datatransfer::singlefiletransfer::zel::upload
