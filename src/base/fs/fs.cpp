#include "base/fs/fs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error/system_error.h"
#include "base/text/text.h"

namespace base::fs {

Error MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Error();
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return Errorf("mkdir {}: {}", prefix, std::strerror(errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Errorf("mkdir {}: {}", dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Errorf("mkdir {}: {}", dir, std::strerror(ENOTDIR));
  return Error();
}

Error Narrow(const std::string& path, mode_t most) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error();
    return Errorf("chmod {}: {}", path, std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return Error();
  const mode_t mode = st.st_mode & 07777;
  if ((mode & ~most) == 0) return Error();
  if (::chmod(path.c_str(), mode & most) != 0) {
    return Errorf("chmod {}: {}", path, std::strerror(errno));
  }
  return Error();
}

const char* FileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "a file of unknown kind";
}

Error NotRegularFile(const std::string& path, mode_t mode) {
  return WithText(ErrLocalFileNotRegular,
                  fmt::format("LocalFileNotRegular: {} is {}, not a regular file or a folder",
                              text::Quote(path), FileKind(mode)));
}

void Fd::Reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Result<int> OpenRegularFile(const std::string& path) {
  // Without O_NONBLOCK the open itself waits for a named pipe's writer; on a regular file the
  // flag changes nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(NewSystemError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(NewSystemError("stat", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(NotRegularFile(path, st.st_mode));
  }
  return fd;
}

}  // namespace base::fs
