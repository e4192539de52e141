#include "datatransfer/singlefiletransfer/zel/download/local_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/error/system_error.h"
#include "base/fs/fs.h"
#include "datatransfer/singlefiletransfer/hash/crc64.h"
#include "datatransfer/singlefiletransfer/zel/download/downloader.h"

namespace datatransfer::singlefiletransfer::zel::download {

namespace {

// A failure of the local file carries the system's error, so that a denied or missing file is
// told apart from the rest.
base::Error errnoError(const char* what, const std::string& path, int e) {
  return base::NewSystemError(what, path, e);
}

base::Error folderTarget(const std::string& path) {
  return base::WithText(ErrLocalPathIsFolder,
                        fmt::format("ErrLocalPathIsFolder: {} is a folder", path));
}

std::string parentDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The new name must survive a crash as the data before it did.
void syncDir(const std::string& path) {
  const base::fs::Fd dir(::open(parentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) (void)::fsync(dir.Get());  // best effort: the rename itself succeeded
}

// Renames without replacing: EEXIST when something is at `to`. Falls back to a look first
// where the file system cannot refuse by itself.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  auto [exists, err] = pathExists(to);
  if (exists) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

base::Result<tempFile> openTempFile(const std::string& path) {
  const base::fs::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (fd.Get() < 0) return base::Fail(errnoError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(errnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("{} is not a regular file", path));
  return tempFile{static_cast<int64_t>(st.st_size), static_cast<uint64_t>(st.st_dev),
                  static_cast<uint64_t>(st.st_ino)};
}

base::Result<uint64_t> crc64OfRange(const base::Context& ctx, const std::string& path,
                                    int64_t offset, int64_t size) {
  const base::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return base::Fail(errnoError("open", path, errno));
  (void)::posix_fadvise(fd.Get(), offset, size, POSIX_FADV_SEQUENTIAL);
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(size, 1 << 20)));
  hash::Crc64 crc;
  for (int64_t pos = offset, end = offset + size; pos < end;) {
    if (ctx.Done()) return base::Fail(ErrDownloadStop);
    const ssize_t n = ::pread(
        fd.Get(), buf.data(),
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), end - pos)), pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(errnoError("read", path, errno));
    if (n == 0) return base::Fail(base::Errorf("read {}: the file ends at {}", path, pos));
    crc.Update(buf.data(), static_cast<size_t>(n));
    pos += n;
  }
  return crc.Sum64();
}

base::Error refuseFolderTarget(const model::TransferTask& task) {
  if (task.CheckNameMode == "auto_rename") return {};  // another name is taken
  struct stat st {};
  if (::lstat(task.LocalPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return folderTarget(task.LocalPath);
  }
  return {};
}

base::Error truncateFile(const std::string& path, int64_t size) {
  if (::truncate(path.c_str(), size) != 0) return errnoError("truncate", path, errno);
  return {};
}

base::Error syncFile(const std::string& path) {
  const base::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return errnoError("open", path, errno);
  if (::fsync(fd.Get()) != 0) return errnoError("fsync", path, errno);
  return {};
}

std::string autoRenamePath(const std::string& localPath, int n) {
  const size_t slash = localPath.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = localPath.rfind('.');
  if (dot == std::string::npos || dot < nameStart) dot = localPath.size();
  return fmt::format("{}({}){}", localPath.substr(0, dot), n, localPath.substr(dot));
}

std::pair<bool, base::Error> pathExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return {true, {}};
  if (errno == ENOENT || errno == ENOTDIR) return {false, {}};
  return {false, errnoError("stat", path, errno)};
}

void autoRenameTask(model::TransferTask& task) {
  const std::string original = task.LocalPath;
  for (int n = 1; pathExists(task.LocalPath).first; ++n) {
    task.SetLocalPath(autoRenamePath(original, n));
  }
}

base::Error renameTmpFile(const std::string& tempPath, model::TransferTask& task) {
  if (task.CheckNameMode != "auto_rename") {
    if (::rename(tempPath.c_str(), task.LocalPath.c_str()) != 0) {
      // A folder that appeared at the target while the parts were fetched.
      if (errno == EISDIR) return folderTarget(task.LocalPath);
      return errnoError("rename", tempPath, errno);
    }
    syncDir(task.LocalPath);
    return {};
  }
  const std::string original = task.LocalPath;
  for (int n = 0;; ++n) {
    const std::string candidate = n == 0 ? original : autoRenamePath(original, n);
    const int e = renameNoReplace(tempPath, candidate);
    if (e == 0) {
      task.SetLocalPath(candidate);
      syncDir(candidate);
      return {};
    }
    if (e != EEXIST) return errnoError("rename", tempPath, e);
  }
}

}  // namespace datatransfer::singlefiletransfer::zel::download
