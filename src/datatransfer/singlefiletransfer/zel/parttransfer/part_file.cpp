#include "datatransfer/singlefiletransfer/zel/parttransfer/part_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/error/system_error.h"

namespace datatransfer::singlefiletransfer::zel::parttransfer {

base::Result<std::shared_ptr<PartFile>> PartFile::Open(const std::string& path) {
  base::fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.Valid()) return base::Fail(base::NewSystemError("open", path, errno));
  return std::shared_ptr<PartFile>(new PartFile(path, std::move(fd)));
}

base::Error PartFile::WriteAt(const char* data, size_t len, int64_t offset) {
  const int64_t start = offset;
  const size_t total = len;
  {
    std::lock_guard lock(writeMu_);
    while (len > 0) {
      const ssize_t w = ::pwrite(fd_.Get(), data, len, offset);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::NewSystemError("write", path_, errno);
      data += w;
      len -= static_cast<size_t>(w);
      offset += w;
    }
  }
#ifdef __linux__
  // The disk starts on these bytes now, while the rest is still being received, rather than
  // all at once in the flush at the end. It starts the write-back and does not wait for it;
  // the flush at the end is still what makes the file durable.
  (void)::sync_file_range(fd_.Get(), start, static_cast<off_t>(total), SYNC_FILE_RANGE_WRITE);
#endif
  return {};
}

}  // namespace datatransfer::singlefiletransfer::zel::parttransfer
