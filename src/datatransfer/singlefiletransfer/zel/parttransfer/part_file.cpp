#include "datatransfer/singlefiletransfer/zel/parttransfer/part_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "base/error/system_error.h"
#include "datatransfer/singlefiletransfer/memorypool/memory_pool.h"

namespace datatransfer::singlefiletransfer::zel::parttransfer {

std::function<ssize_t(int, const void*, size_t, off_t)> hookPwrite = ::pwrite;

std::function<int(int, off_t, off_t, unsigned)> hookSyncFileRange = [](int fd, off_t offset,
                                                                       off_t len, unsigned flags) {
#ifdef __linux__
  return ::sync_file_range(fd, offset, len, flags);
#else
  (void)fd, (void)offset, (void)len, (void)flags;
  errno = ENOSYS;
  return -1;
#endif
};

int64_t writeBackSpan = 16 << 20;

namespace {

#ifdef __linux__
constexpr unsigned kStartWrite = SYNC_FILE_RANGE_WRITE;  // starts the write, waits for nothing
#else
constexpr unsigned kStartWrite = 0;
#endif

// The blocks lent to the part downloads of the whole process: one for each part thread of a few
// downloads at once.
constexpr int kPooledBlocks = 16;

memorypool::MemoryPool& blockPool() {
  static auto* pool =
      new memorypool::MemoryPool(PartFile::kBlockSize, kPooledBlocks, 0);  // for good
  return *pool;
}

}  // namespace

PartFile::Block::Block() {
  memorypool::BufferList lent = blockPool().ApplyBuffer(1);
  if (!lent.empty()) {
    lent_ = std::move(lent.front());
  } else {
    own_ = std::make_unique_for_overwrite<char[]>(kBlockSize);
  }
}

PartFile::Block::~Block() {
  if (lent_) blockPool().ReturnBuffer({lent_});
}

std::string NotOwnFile(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return base::fs::FileKind(st.st_mode);
  if (st.st_nlink != 1) return fmt::format("a regular file with {} names", st.st_nlink);
  // Whoever owns the file may read and change what is downloaded into it.
  if (st.st_uid != ::geteuid()) return fmt::format("a regular file of the user {}", st.st_uid);
  return {};
}

base::Result<std::shared_ptr<PartFile>> PartFile::Open(const std::string& path) {
  // Without O_NONBLOCK the open of a FIFO waits for a reader; on a regular file the flag
  // changes nothing.
  base::fs::Fd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ELOOP) return base::Fail(base::Errorf("open {}: a symbolic link", path));
    return base::Fail(base::NewSystemError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(base::NewSystemError("stat", path, errno));
  if (std::string what = NotOwnFile(st); !what.empty()) {
    return base::Fail(base::Errorf("open {}: {}, not a file of its own", path, what));
  }
  return Adopt(path, std::move(fd));
}

std::shared_ptr<PartFile> PartFile::Adopt(std::string path, base::fs::Fd fd) {
  return std::shared_ptr<PartFile>(new PartFile(std::move(path), std::move(fd)));
}

PartFile::PartFile(std::string path, base::fs::Fd fd)
    : path_(std::move(path)), fd_(std::move(fd)), span_(writeBackSpan) {}

base::Error PartFile::WriteAt(const char* data, size_t len, int64_t offset) {
  std::unique_lock lock(writeMu_);
  const int64_t from = offset;
  while (len > 0) {
    const ssize_t w = hookPwrite(fd_.Get(), data, len, offset);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      writeFailed_ = true;
      return base::NewSystemError("write", path_, errno);
    }
    data += w;
    len -= static_cast<size_t>(w);
    offset += w;
  }
  noteWritten(from, offset);
  // One thread at a time starts the write-back, and goes on while spans are due: a write that
  // finishes a span meanwhile leaves it to that thread, which looks again under this lock.
  if (writingBack_ || dueEnd() <= started_) return {};
  writingBack_ = true;
  base::Error err = startDue(lock);
  writingBack_ = false;
  return err;
}

void PartFile::CountAsWritten(int64_t offset, int64_t len) {
  std::lock_guard lock(writeMu_);
  noteWritten(offset, offset + len);
}

void PartFile::noteWritten(int64_t from, int64_t to) {
  if (span_ <= 0 || writeBackOff_) return;
  from = std::max(from, started_);
  if (from >= to) return;
  // Joined with the ranges it meets or touches on either side.
  auto it = written_.upper_bound(from);
  if (it != written_.begin() && std::prev(it)->second >= from) {
    --it;
    from = it->first;
  }
  while (it != written_.end() && it->first <= to) {
    to = std::max(to, it->second);
    it = written_.erase(it);
  }
  written_.emplace(from, to);
}

int64_t PartFile::dueEnd() const {
  if (span_ <= 0 || writeBackOff_ || written_.empty() || written_.begin()->first > started_) {
    return started_;
  }
  const int64_t end = written_.begin()->second;
  return end - end % span_;
}

base::Error PartFile::startDue(std::unique_lock<std::mutex>& lock) {
  while (dueEnd() > started_) {
    const int64_t at = started_;
    // The writes go on meanwhile: starting the write may wait for the disk.
    lock.unlock();
    const int rc = hookSyncFileRange(fd_.Get(), at, span_, kStartWrite);
    const int err = rc == 0 ? 0 : errno;
    lock.lock();
    if (err == ENOSYS || err == EINVAL || err == EOPNOTSUPP) {
      // This system or file system cannot start it: all is left to the flush at the end.
      writeBackOff_ = true;
      written_.clear();
      return {};
    }
    if (err != 0) {
      // The kernel may have dropped pages it could not write, as after a failed write.
      writeFailed_ = true;
      return base::NewSystemError("write back", path_, err);
    }
    started_ = at + span_;
    auto first = written_.begin();
    const int64_t end = first->second;
    written_.erase(first);
    if (end > started_) written_.emplace(started_, end);
  }
  return {};
}

}  // namespace datatransfer::singlefiletransfer::zel::parttransfer
