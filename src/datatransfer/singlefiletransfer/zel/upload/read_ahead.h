// Reads a file ahead of its consumer on a thread of its own, so that reading (a copy out of the
// page cache) and hashing run at the same time instead of one after the other.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/error/error.h"
#include "base/sync/channel.h"

namespace datatransfer::singlefiletransfer::zel::upload {

class readAhead {
 public:
  // Reads `fd` from its current position in blocks of `blockSize`, at most `depth` blocks
  // ahead. The descriptor stays the caller's and must outlive this object.
  readAhead(int fd, size_t blockSize, size_t depth);
  // Stops the reading thread and joins it.
  ~readAhead();
  readAhead(const readAhead&) = delete;
  readAhead& operator=(const readAhead&) = delete;

  // Up to `max` of the next bytes of the file (valid until the next call); empty at the end;
  // the error of a failed read.
  base::Result<std::span<const char>> Next(size_t max);

 private:
  struct block {
    std::vector<char> data;
    size_t len = 0;
    base::Error err;
  };
  void run(int fd);

  base::Channel<block> free_;
  base::Channel<block> full_;
  std::optional<block> current_;
  size_t pos_ = 0;
  bool ended_ = false;
  std::jthread reader_;  // last: started once the channels exist
};

}  // namespace datatransfer::singlefiletransfer::zel::upload
