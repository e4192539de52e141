/*
 * Makes, narrows and opens files and folders, refusing what is not of the expected kind. The walks
 * first split a path into elements below a root by its text alone, then open one element after
 * another from the descriptor of the folder above. The last element is opened as a file from its
 * parent's descriptor and checked by fstat before anyone reads it. Fd owns the descriptors on the
 * way, so an early return closes them.
 */
#include "base/fs/fs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/error/system_error.h"
#include "base/text/text.h"

namespace base::fs {

Error MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Error();
  // Tries each prefix that ends before a slash, then the whole path: "/a/b/" gives "/a", "/a/b"
  // and "/a/b/", the last answered by EEXIST. Starting at 1 keeps a leading slash from giving an
  // empty prefix.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return Errorf("mkdir {}: {}", prefix, std::strerror(errno));
    }
  }
  // EEXIST was passed over above, and it also comes when a file has the name, so the result is
  // looked at once more. stat follows links, so a link to a folder is accepted.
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
  // chmod follows links, so going on would change the target's mode.
  if (S_ISLNK(st.st_mode)) return Error();
  const mode_t mode = st.st_mode & 07777;
  // Only a bit outside `most` calls for a change: 0755 against 0700 leaves 0055 and becomes 0700,
  // while 0400 against 0600 leaves 0. The set-id and sticky bits count too.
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
  // Being given the descriptor already held must not close it, or fd_ would name a closed one.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

namespace {

// Without O_NONBLOCK the open itself waits for a named pipe's writer; on a regular file the
// flag changes nothing.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
// O_DIRECTORY matters for links too: with O_PATH and O_NOFOLLOW alone, opening a link succeeds and
// gives the link itself.
constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The refusal of the file open as `fd` (at `path`) unless it is a regular file.
Error notRegular(int fd, const std::string& path) {
  // Asks the open descriptor, not the path, so the answer holds for the very file that will be
  // read even if the name is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return NewSystemError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return NotRegularFile(path, st.st_mode);
  return Error();
}

// `dir` + "/" + `name`, for the texts.
std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The elements of `path` below `root`; nullopt when `path` is not `root` or below it, or when
// it climbs out with "..".
std::optional<std::vector<std::string>> elementsBelow(std::string root, const std::string& path) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (path.compare(0, root.size(), root) != 0) return std::nullopt;
  // A common prefix is not enough: "/a/bc" starts with "/a/b" but its next character is no slash.
  // The root "/" ends in the slash itself, so it is exempt.
  if (path.size() > root.size() && root.back() != '/' && path[root.size()] != '/') {
    return std::nullopt;
  }
  std::vector<std::string> elements;
  // Starts on the slash after the root, which gives an empty element that is skipped. Below
  // "/top", "/top//sub/./f" gives "sub" and "f".
  for (size_t pos = root.size(); pos < path.size();) {
    const size_t end = std::min(path.find('/', pos), path.size());
    const std::string element = path.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    // Refused even where it would lead back below the root, since the check reads the text and
    // resolves nothing.
    if (element == "..") return std::nullopt;
    elements.push_back(element);
  }
  return elements;
}

Error notBelow(const std::string& root, const std::string& path) {
  return Errorf("open {}: not a path below the folder {}", text::Quote(path), text::Quote(root));
}

// Why the element `name` of the folder open as `dir` could not be opened with `e`: what it is
// when it is a link or not a folder, else the system's error.
Error stepRefused(int dir, const std::string& name, const std::string& path, int e) {
  struct stat st {};
  // Looks at the entry again only to explain the failure. If a folder has taken its place since,
  // the system's error is reported instead.
  if ((e == ELOOP || e == ENOTDIR) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISDIR(st.st_mode)) {
    return MakeError<StepError>(path, st.st_mode & S_IFMT);
  }
  return NewSystemError("open", path, e);
}

}  // namespace

Result<int> OpenRegularFile(const std::string& path) {
  const int fd = ::open(path.c_str(), kReadFlags);
  if (fd < 0) return Fail(NewSystemError("open", path, errno));
  if (Error refused = notRegular(fd, path)) {
    ::close(fd);
    return Fail(refused);
  }
  return fd;
}

std::string StepError::Text() const {
  if (S_ISLNK(mode_)) return NotRegularFile(path_, mode_).Text();
  return fmt::format("LocalFileNotRegular: {} is {}, not a folder", text::Quote(path_),
                     FileKind(mode_));
}

// Puts the shared error beneath this one in the chain, so Is finds the kind while As still finds
// the element.
Error StepError::Unwrap() const { return ErrLocalFileNotRegular; }

Result<Fd> OpenFolderBeneath(const std::string& root, const std::string& path,
                             std::optional<mode_t> make) {
  if (root.empty()) {
    Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) return Fail(NewSystemError("open", path, errno));
    return fd;
  }
  const auto elements = elementsBelow(root, path);
  if (!elements) return Fail(notBelow(root, path));
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return Fail(NewSystemError("open", root, errno));
  std::string at = root;
  for (const std::string& element : *elements) {
    at = join(at, element);
    Fd next(::openat(dir.Get(), element.c_str(), kStepFlags));
    if (!next.Valid() && errno == ENOENT && make) {
      // EEXIST means that something took the name after the failed open. The second open, with the
      // same flags, decides whether it is a folder.
      if (::mkdirat(dir.Get(), element.c_str(), *make) != 0 && errno != EEXIST) {
        return Fail(NewSystemError("mkdir", at, errno));
      }
      next.Reset(::openat(dir.Get(), element.c_str(), kStepFlags));
    }
    if (!next.Valid()) return Fail(stepRefused(dir.Get(), element, at, errno));
    // Closes the folder above, so a walk holds at most two descriptors however deep the path is.
    dir = std::move(next);
  }
  return dir;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Result<Beneath> OpenParentBeneath(const std::string& root, const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string folder = FolderOf(path);
  // A trailing slash leaves an empty name, and "." or ".." names no entry of its own to make,
  // rename or remove in the folder.
  if (name.empty() || name == "." || name == "..") return Fail(notBelow(root, path));
  if (!root.empty()) {
    const auto elements = elementsBelow(root, path);
    // No elements means that `path` is the root itself, whose parent lies outside the walk.
    if (!elements || elements->empty()) return Fail(notBelow(root, path));
  }
  auto dir = OpenFolderBeneath(root, folder);
  if (!dir) return Fail(dir.error());
  return Beneath{std::move(*dir), name};
}

Result<Fd> OpenFileBeneath(const std::string& root, const std::string& path) {
  if (root.empty()) {
    auto fd = OpenRegularFile(path);
    if (!fd) return Fail(fd.error());
    return Fd(*fd);
  }
  auto parent = OpenParentBeneath(root, path);
  if (!parent) return Fail(parent.error());
  return OpenFileAt(parent->folder.Get(), parent->name, path);
}

Result<Fd> OpenFileAt(int folder, const std::string& name, const std::string& path) {
  Fd fd(::openat(folder, name.c_str(), kReadFlags | O_NOFOLLOW));
  if (!fd.Valid()) {
    // Saved first, because fstatat may overwrite errno before the error is built.
    const int e = errno;
    struct stat st {};
    // O_NOFOLLOW reports a link in the last place as ELOOP; the entry's mode then gives the
    // refusal its wording.
    if (e == ELOOP && ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return Fail(NotRegularFile(path, st.st_mode));
    }
    return Fail(NewSystemError("open", path, e));
  }
  if (Error refused = notRegular(fd.Get(), path)) return Fail(refused);
  return fd;
}

}  // namespace base::fs
