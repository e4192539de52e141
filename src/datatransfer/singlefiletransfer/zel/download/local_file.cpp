#include "datatransfer/singlefiletransfer/zel/download/local_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/error/system_error.h"
#include "base/fs/fs.h"
#include "base/log/field.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "datatransfer/model/task_id.h"
#include "datatransfer/singlefiletransfer/hash/crc64.h"
#include "datatransfer/singlefiletransfer/zel/download/downloader.h"
#include "datatransfer/singlefiletransfer/zel/parttransfer/part_file.h"

namespace datatransfer::singlefiletransfer::zel::download {

namespace log = ::base::log;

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

// Renames `from` to `to` in `folder` without replacing: EEXIST when something is at `to`.
// Falls back to a look first where the file system cannot refuse by itself.
int renameNoReplace(const base::fs::Fd& folder, const std::string& from, const std::string& to) {
  const int dir = folder.Get();
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st {};
  if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
}

// Whether the flush of a folder answered `e` because the file system does not flush folders, not
// because a write failed. ENOTSUP and EOPNOTSUPP are one value on some systems, two on others.
bool folderFlushNotSupported(int e) {
#if ENOTSUP != EOPNOTSUPP
  if (e == EOPNOTSUPP) return true;
#endif
  return e == EINVAL || e == ENOTSUP;
}

}  // namespace

base::Result<base::fs::Fd> openLocalFolder(const model::TransferTask& task) {
  return openFolderOf(task.LocalRoot(), task.LocalPath);
}

base::Result<base::fs::Fd> openFolderOf(const std::string& root, const std::string& path) {
  auto at = base::fs::OpenParentBeneath(root, path);
  if (!at) {
    const base::fs::StepError* step = base::As<base::fs::StepError>(at.error());
    if (step == nullptr) return base::Fail(at.error());
    return base::Fail(base::WithText(
        ErrLocalFolderReplaced,
        fmt::format("ErrLocalFolderReplaced: {} is {}, not a folder: nothing is written below it",
                    base::text::Quote(step->Path()), base::fs::FileKind(step->Mode()))));
  }
  return std::move(at->folder);
}

base::Error checkFolderStillAtPath(const base::fs::Fd& folder, const model::TransferTask& task) {
  const std::string at = base::fs::FolderOf(task.LocalPath);
  struct stat held {};
  if (::fstat(folder.Get(), &held) != 0) return errnoError("stat", at, errno);
  auto now = openLocalFolder(task);
  // A folder on the way that is a link now, or not a folder, says so itself.
  if (!now && base::Is(now.error(), ErrLocalFolderReplaced)) return now.error();
  std::string cause;
  if (!now) {
    cause = now.error().Text();
  } else {
    struct stat named {};
    if (::fstat(now->Get(), &named) != 0) return errnoError("stat", at, errno);
    if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) return {};
    cause = "another folder is at its path";
  }
  return base::WithText(
      ErrLocalFolderReplaced,
      fmt::format("ErrLocalFolderReplaced: {} was moved or replaced while the file was "
                  "downloaded ({}): nothing is moved into it",
                  base::text::Quote(at), cause));
}

base::Error removeName(const base::fs::Fd& folder, const std::string& path) {
  if (::unlinkat(folder.Get(), model::BaseName(path).c_str(), 0) != 0 && errno != ENOENT) {
    return errnoError("remove", path, errno);
  }
  return {};
}

base::Error removeTempFileBeneath(const std::string& root, const std::string& tempPath) {
  auto folder = openFolderOf(root, tempPath);
  if (!folder) {
    // A folder on the way that is gone holds no temporary file either.
    return base::IsNotExist(folder.error()) ? base::Error() : folder.error();
  }
  return removeName(*folder, tempPath);
}

std::function<int(int)> hookFsync = ::fsync;

base::Result<tempFile> openTempFile(const base::fs::Fd& folder, const std::string& path) {
  const int dir = folder.Get();
  const std::string name = model::BaseName(path);
  std::string removed;
  bool fresh = false;  // the name was just freed: the file is made anew
  // A name taken again at once is looked at again; something that keeps taking it is an error.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // O_EXCL after a removal, so that nothing that takes the name meanwhile is opened in the
    // new file's place. O_NONBLOCK: the open of a FIFO does not wait for its other end; on a
    // regular file the flag changes nothing.
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (fresh ? O_EXCL : 0);
    base::fs::Fd fd(::openat(dir, name.c_str(), flags, 0666));
    std::string found;
    if (!fd.Valid()) {
      const int e = errno;
      if (e == EEXIST && fresh) {
        fresh = false;
        continue;
      }
      // O_NOFOLLOW refuses a symbolic link; ENXIO is a socket, or a device without its driver.
      if (e != ELOOP && e != ENXIO) return base::Fail(errnoError("open", path, e));
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::Fail(errnoError("stat", path, errno));
      }
      found = base::fs::FileKind(st.st_mode);
    } else {
      struct stat st {};
      if (::fstat(fd.Get(), &st) != 0) return base::Fail(errnoError("stat", path, errno));
      found = parttransfer::NotOwnFile(st);
      if (found.empty()) {
        return tempFile{std::move(fd), static_cast<int64_t>(st.st_size),
                        static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                        removed};
      }
      fd.Reset();
    }
    // Only the name goes: the file a link points at, or that has another name, keeps its bytes.
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return base::Fail(base::Errorf("remove {} ({} where the temporary file belongs): {}", path,
                                     found, std::strerror(errno)));
    }
    removed = found;
    fresh = true;
  }
  return base::Fail(base::Errorf(
      "open {}: something takes the temporary file's name as soon as it is freed ({} last)", path,
      removed));
}

base::Result<uint64_t> crc64OfRange(const base::Context& ctx, int fd, const std::string& path,
                                    int64_t offset, int64_t size) {
  // What is checked is what the disk holds: after a failed write-back the kernel may keep the
  // pages in memory, marked clean, although the disk never got them. Clean pages are dropped
  // before the read; pages not yet written back stay and are read as they are.
  (void)::posix_fadvise(fd, offset, size, POSIX_FADV_DONTNEED);
  (void)::posix_fadvise(fd, offset, size, POSIX_FADV_SEQUENTIAL);
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(size, 1 << 20)));
  hash::Crc64 crc;
  for (int64_t pos = offset, end = offset + size; pos < end;) {
    if (ctx.Done()) return base::Fail(ErrDownloadStop);
    const ssize_t n = ::pread(
        fd, buf.data(),
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), end - pos)), pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(errnoError("read", path, errno));
    if (n == 0) return base::Fail(base::Errorf("read {}: the file ends at {}", path, pos));
    crc.Update(buf.data(), static_cast<size_t>(n));
    pos += n;
  }
  return crc.Sum64();
}

base::Error refuseFolderTarget(const base::fs::Fd& folder, const model::TransferTask& task) {
  if (task.CheckNameMode == "auto_rename") return {};  // another name is taken
  const std::string name = model::BaseName(task.LocalPath);
  struct stat st {};
  if (::fstatat(folder.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return folderTarget(task.LocalPath);
  }
  return {};
}

base::Error truncateFile(int fd, const std::string& path, int64_t size) {
  if (::ftruncate(fd, size) != 0) return errnoError("truncate", path, errno);
  return {};
}

base::Error syncFile(int fd, const std::string& path) {
  if (hookFsync(fd) != 0) return errnoError("fsync", path, errno);
  return {};
}

base::Error syncFolder(const base::fs::Fd& folder, const std::string& path) {
  const base::fs::Fd dir(::openat(folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string at = base::fs::FolderOf(path);
  if (!dir.Valid()) return errnoError("open", at, errno);
  if (hookFsync(dir.Get()) == 0) return {};
  const int e = errno;
  if (!folderFlushNotSupported(e)) return errnoError("fsync", at, e);
  // A file system that keeps no folder to flush (some network and user-space ones) answers
  // every flush of one so: said once, not for every download.
  static std::once_flag told;
  std::call_once(told, [&] {
    log::Warnf("FolderFlushNotSupported",
               {log::String("Folder", at), log::Error(errnoError("fsync", at, e))});
  });
  return {};
}

base::Error checkStillNamed(int fd, const base::fs::Fd& folder, const std::string& path) {
  struct stat written {};
  if (::fstat(fd, &written) != 0) return errnoError("stat", path, errno);
  struct stat named {};
  if (::fstatat(folder.Get(), model::BaseName(path).c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return errnoError("stat", path, errno);
    return base::WithText(
        ErrTempFileReplaced,
        fmt::format("ErrTempFileReplaced: {} was removed while the file was downloaded", path));
  }
  if (named.st_dev == written.st_dev && named.st_ino == written.st_ino) return {};
  return base::WithText(
      ErrTempFileReplaced,
      fmt::format("ErrTempFileReplaced: {} is {} that the download did not write; nothing was "
                  "moved into place",
                  path, base::fs::FileKind(named.st_mode)));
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

std::string recordedTarget(const model::TransferTask& task) {
  // A stored name elsewhere than beside LocalPath is not one this downloader recorded.
  const std::string name = model::BaseName(task.RenamedPath);
  if (name.empty() || name == "." || name == ".." ||
      base::fs::FolderOf(task.RenamedPath) != base::fs::FolderOf(task.LocalPath)) {
    return task.LocalPath;
  }
  return task.RenamedPath;
}

base::Error renameTmpFile(const base::fs::Fd& folder, const std::string& tempPath,
                          model::TransferTask& task, const RecordName& record,
                          const std::function<base::Error()>& ready) {
  const std::string tempName = model::BaseName(tempPath);
  // A name the task has not recorded is recorded before the file goes there: a later attempt
  // that finds the row unfinished looks for the file under the name it took.
  auto recorded = [&](const std::string& candidate) -> base::Error {
    if (candidate == recordedTarget(task) || !record) return {};
    if (base::Error err = record(candidate)) {
      return base::WithText(
          ErrRenameNotRecorded,
          fmt::format("ErrRenameNotRecorded: the name {} could not be recorded, so the file was "
                      "not moved there: {}",
                      candidate, err.Text()));
    }
    task.RenamedPath = candidate;
    return {};
  };
  if (task.CheckNameMode != "auto_rename") {
    if (base::Error err = recorded(task.LocalPath)) return err;
    if (base::Error err = ready ? ready() : base::Error()) return err;
    const int dir = folder.Get();
    if (::renameat(dir, tempName.c_str(), dir, model::BaseName(task.LocalPath).c_str()) != 0) {
      // A folder that appeared at the target while the parts were fetched.
      if (errno == EISDIR) return folderTarget(task.LocalPath);
      return errnoError("rename", tempPath, errno);
    }
    return syncFolder(folder, task.LocalPath);
  }
  const std::string original = task.LocalPath;
  for (int n = 0;; ++n) {
    const std::string candidate = n == 0 ? original : autoRenamePath(original, n);
    // A name held by a file is passed over without a record: only the name taken is recorded.
    struct stat st {};
    if (::fstatat(folder.Get(), model::BaseName(candidate).c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
        0) {
      continue;
    }
    if (base::Error err = recorded(candidate)) return err;
    if (base::Error err = ready ? ready() : base::Error()) return err;
    const int e = renameNoReplace(folder, tempName, model::BaseName(candidate));
    if (e == 0) {
      task.SetLocalPath(candidate);
      return syncFolder(folder, candidate);
    }
    if (e != EEXIST) return errnoError("rename", tempPath, e);
  }
}

}  // namespace datatransfer::singlefiletransfer::zel::download
