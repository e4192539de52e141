// File-system helpers shared by everything that keeps files of its own.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error/error.h"

namespace base::fs {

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

}  // namespace base::fs
