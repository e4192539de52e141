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

}  // namespace base::fs
