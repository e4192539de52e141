// The local file that the parts of one download are written into, shared by the part threads.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error/error.h"
#include "base/fs/fs.h"
#include "datatransfer/singlefiletransfer/memorypool/memory_pool.h"

namespace datatransfer::singlefiletransfer::zel::parttransfer {

// What keeps the file that `st` describes from being written as a download's own: empty for a
// regular file with one name that the engine's (effective) OS user owns. Anything else (a
// symbolic link, a FIFO or a device, a second name of another file) may be someone's file that
// writing through it would overwrite, and a file of another user stays theirs to read and
// change: "a symbolic link", "a FIFO", "a regular file with 2 names", "a regular file of the
// user 1001".
std::string NotOwnFile(const struct stat& st);

// The positioned write through which every part's bytes reach the file; tests replace it to
// fail a write the way a failing disk does.
extern std::function<ssize_t(int fd, const void* buf, size_t len, off_t offset)> hookPwrite;
// The start of the disk's write of a span of the file (sync_file_range); tests replace it to see
// which spans are started and when, or to fail it the way a failing disk does.
extern std::function<int(int fd, off_t offset, off_t len, unsigned flags)> hookSyncFileRange;

// The spans in which a file's written bytes are handed to the disk while its download runs; 0
// leaves them all to the flush at the end. Tests and the benchmark change it, before the file
// is opened.
extern int64_t writeBackSpan;

// One descriptor of the file for every part thread, and one write into it at a time. The
// kernel lets a single writer into a file at a time anyway; the others, left to it, spin on the
// file's lock while the writer waits for a busy disk, and burn the cores they spin on. Here they
// sleep on a lock of ours instead. Safe for any number of threads.
//
// The disk is started on the written bytes while the download runs: one span of writeBackSpan
// bytes at a time, in file order, as soon as every byte of it and before it has been written,
// by the thread whose write finished it and outside the write lock. Left to the kernel, a file
// smaller than its dirty limits reaches the disk only at the flush at the end, so receiving
// and writing would take turns instead of overlapping. Starting each block after its write,
// from every part thread, cost more CPU and, beside a busy disk, more time than large spans in
// file order (measured with the transfer benchmarks). The flush at the end is still what makes
// the file durable.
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

  // Writes all `len` bytes at `offset`, then starts the disk on the spans that the write
  // finished. A write-back that cannot be started counts as a failed write.
  base::Error WriteAt(const char* data, size_t len, int64_t offset);
  // Counts the `len` bytes at `offset` as written: what an earlier run left in the file, which
  // the write-back of the spans after them need not wait for.
  void CountAsWritten(int64_t offset, int64_t len);
  // Whether a write failed. The kernel may then have dropped pages that other writes had
  // filled, together with their error: what was written before is not known to be there.
  bool WriteFailed() const { return writeFailed_.load(); }
  const std::string& Path() const { return path_; }
  // The descriptor written through; it stays open as long as the PartFile.
  int Descriptor() const { return fd_.Get(); }

 private:
  PartFile(std::string path, base::fs::Fd fd);

  // Adds [from, to) to the written ranges; with writeMu_ held.
  void noteWritten(int64_t from, int64_t to);
  // The end of the spans whose write-back is due: every byte before it has been written; with
  // writeMu_ held.
  int64_t dueEnd() const;
  // Starts the write-back of the due spans, one after another, with writeMu_ held by `lock`
  // (released while each is started).
  base::Error startDue(std::unique_lock<std::mutex>& lock);

  const std::string path_;
  const base::fs::Fd fd_;
  const int64_t span_;
  std::mutex writeMu_;  // held for each write (one at a time) and guards the four below
  // The written ranges from started_ on, merged: start to end.
  std::map<int64_t, int64_t> written_;
  // Write-back has been started for every byte before; a multiple of span_.
  int64_t started_ = 0;
  bool writingBack_ = false;   // a thread is starting write-back
  bool writeBackOff_ = false;  // the system cannot start it
  std::atomic<bool> writeFailed_{false};
};

}  // namespace datatransfer::singlefiletransfer::zel::parttransfer
