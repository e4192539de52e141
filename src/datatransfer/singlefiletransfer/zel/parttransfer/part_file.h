// The local file that the parts of one download are written into, shared by the part threads.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error/error.h"
#include "base/fs/fs.h"
#include "datatransfer/singlefiletransfer/memorypool/memory_pool.h"

namespace datatransfer::singlefiletransfer::zel::parttransfer {

// What keeps the file that `st` describes from being written as a download's own: empty for a
// regular file with one name. Anything else (a symbolic link, a FIFO or a device, a second
// name of another file) may be someone's file that writing through it would overwrite: "a
// symbolic link", "a FIFO", "a regular file with 2 names".
std::string NotOwnFile(const struct stat& st);

// The positioned write through which every part's bytes reach the file; tests replace it to
// fail a write the way a failing disk does.
extern std::function<ssize_t(int fd, const void* buf, size_t len, off_t offset)> hookPwrite;

// One descriptor of the file for every part thread, and one write into it at a time. The
// kernel lets a single writer into a file at a time anyway; the others, left to it, spin on the
// file's lock while the writer waits for a busy disk, and burn the cores they spin on. Here they
// sleep on a lock of ours instead. Safe for any number of threads.
//
// The written bytes are left to the page cache until the flush at the end, as a copy would
// leave them: starting the disk on them early, after each block on the part threads or every
// few MiB on a thread of the file's own, cost more CPU than it saved time (measured with the
// transfer benchmarks, quiet disk and busy one alike).
class PartFile {
 public:
  // The bytes a part gathers before one positioned write: few large writes cost far fewer
  // system calls than the pieces in which the HTTP layer receives.
  static constexpr size_t kBlockSize = 524'288;

  // A block of kBlockSize bytes for one part's writes, lent from a buffer pool that the part
  // downloads of the whole process share, or, when all of its blocks are lent, one of its own.
  // Its bytes are not cleared: each is written before it is read.
  class Block {
   public:
    Block();
    ~Block();
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    char* Data() const { return lent_ ? reinterpret_cast<char*>(lent_->Data()) : own_.get(); }

   private:
    memorypool::BufferPtr lent_;
    std::unique_ptr<char[]> own_;  // when no pooled block was free
  };

  // Opens the existing file at `path` for writing; a path that is not a regular file with one
  // name (NotOwnFile) is refused, and a symbolic link is not followed.
  static base::Result<std::shared_ptr<PartFile>> Open(const std::string& path);
  // Writes through `fd`, a descriptor of the file at `path` that the caller opened and checked.
  static std::shared_ptr<PartFile> Adopt(std::string path, base::fs::Fd fd);
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Writes all `len` bytes at `offset`.
  base::Error WriteAt(const char* data, size_t len, int64_t offset);
  // Whether a write failed. The kernel may then have dropped pages that other writes had
  // filled, together with their error: what was written before is not known to be there.
  bool WriteFailed() const { return writeFailed_.load(); }
  const std::string& Path() const { return path_; }
  // The descriptor written through; it stays open as long as the PartFile.
  int Descriptor() const { return fd_.Get(); }

 private:
  PartFile(std::string path, base::fs::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  const std::string path_;
  const base::fs::Fd fd_;
  std::mutex writeMu_;  // held for each write: one at a time
  std::atomic<bool> writeFailed_{false};
};

}  // namespace datatransfer::singlefiletransfer::zel::parttransfer
