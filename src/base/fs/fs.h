// File-system helpers shared by everything that keeps files of its own.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

#include "base/error/error.h"

namespace base::fs {

// A path that is neither a regular file nor a folder (a FIFO, a device, a socket) where a
// file or folder is to be uploaded, or anything but a regular file where a file's bytes are
// to be read: its bytes may never end, or block the reader for ever.
inline const Error ErrLocalFileNotRegular = NewError("LocalFileNotRegular");

// An open file descriptor, closed when its owner goes (or is given another one). Movable, not
// copyable; -1 owns nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Closes the descriptor held (its close error is not looked at) and holds `fd` instead.
  void Reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Folders that hold the user's data are private to the user.
inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Makes `dir` and every missing parent with `mode` (folders that exist keep theirs). Fails
// when a part of the path cannot be made or `dir` exists and is not a folder; the error text
// is "mkdir <path>: <cause>". An empty path is no error.
Error MakeDirs(const std::string& dir, mode_t mode = kPrivateDirMode);

// Takes from the mode of `path` every permission bit that `most` lacks (0644 narrowed to 0600
// gives 0600; 0400 stays), so that a folder or file left by an older version, or made by hand,
// is as private as a new one. A path that does not exist is no error; a symbolic link is not
// followed and left alone. The error text is "chmod <path>: <cause>".
Error Narrow(const std::string& path, mode_t most);

// What a file's mode says it is: "a regular file", "a folder", "a FIFO", "a character
// device", "a block device", "a socket", "a symbolic link", or "a file of unknown kind".
const char* FileKind(mode_t mode);

// The refusal of `path`, of the kind `mode` says: ErrLocalFileNotRegular with the text
// "LocalFileNotRegular: <path, quoted> is a FIFO, not a regular file or a folder".
Error NotRegularFile(const std::string& path, mode_t mode);

// Opens `path` for reading, and only when it is a regular file: anything else is refused
// (NotRegularFile) without blocking on it, as opening a FIFO otherwise does until a writer
// comes. A failure of the system carries its error code (base::SystemError, "open <path>:
// <cause>"). The caller closes the descriptor.
Result<int> OpenRegularFile(const std::string& path);

// Walks below a folder without following a symbolic link.
//
// `root` is the folder a walk starts from, opened as its path names it, links and all: whoever
// named it chose it. Every element of a path below it is opened from the descriptor of the one
// above with O_NOFOLLOW (and O_DIRECTORY on the way), so that an element made a symbolic link,
// or replaced by something else, while the walk goes on leads it nowhere else. The folders are
// opened with O_PATH: a walk asks of each only the search permission that a path would ask.
// An empty `root` walks nothing: the path is opened as it names it.
//
// The element a walk stops at, on the way to the end of the path: a symbolic link, or anything
// but a folder. It answers Is for ErrLocalFileNotRegular, and for a link its text is the one of
// NotRegularFile ("LocalFileNotRegular: <element, quoted> is a symbolic link, not a regular file
// or a folder"); otherwise "LocalFileNotRegular: <element, quoted> is a FIFO, not a folder".
class StepError final : public ErrorImpl {
 public:
  StepError(std::string path, mode_t mode) : path_(std::move(path)), mode_(mode) {}
  std::string Text() const override;
  Error Unwrap() const override;
  const std::string& Path() const { return path_; }
  mode_t Mode() const { return mode_; }  // the element's type bits

 private:
  std::string path_;
  mode_t mode_;
};

// Opens the folder `path`, which is `root` or lies below it. With `make`, a missing element
// below `root` is made with that mode (before the process's mask) and then opened as the rest.
// A path that is not `root` or below it, or that climbs with "..", is refused; a failure of the
// system carries its error code (base::SystemError, "open <element>: <cause>").
Result<Fd> OpenFolderBeneath(const std::string& root, const std::string& path,
                             std::optional<mode_t> make = std::nullopt);

// The folder that holds `path`, as the path names it: "." for a bare name, "/" for a name
// just below the top.
std::string FolderOf(const std::string& path);

// The folder that holds `path` (below `root`), opened as OpenFolderBeneath opens it, and the
// last element's name: for what is made, looked at, renamed or removed relative to the folder.
struct Beneath {
  Fd folder;
  std::string name;
};
Result<Beneath> OpenParentBeneath(const std::string& root, const std::string& path);

// Opens `path` (below `root`) for reading as OpenRegularFile does, its folder as
// OpenParentBeneath opens it and the file itself as OpenFileAt does. An empty `root`:
// OpenRegularFile(path).
Result<Fd> OpenFileBeneath(const std::string& root, const std::string& path);

// Opens the entry `name` of the folder open as `folder` (`path` names it in the texts) for
// reading, and only when it is a regular file: it is opened without following a link (a link
// there is refused as NotRegularFile refuses it) and without blocking on a FIFO.
Result<Fd> OpenFileAt(int folder, const std::string& name, const std::string& path);

}  // namespace base::fs
