#include "datatransfer/singlefiletransfer/zel/parttransfer/part_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/error/system_error.h"
#include "datatransfer/singlefiletransfer/memorypool/memory_pool.h"

namespace datatransfer::singlefiletransfer::zel::parttransfer {

std::function<ssize_t(int, const void*, size_t, off_t)> hookPwrite = ::pwrite;

namespace {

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

base::Error PartFile::WriteAt(const char* data, size_t len, int64_t offset) {
  std::lock_guard lock(writeMu_);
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
  return {};
}

}  // namespace datatransfer::singlefiletransfer::zel::parttransfer
