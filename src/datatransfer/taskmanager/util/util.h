// Shortcut files (.lnk) met while a local folder is scanned.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace datatransfer::taskmanager::util {

// True when the part of the name after its last point is "lnk" (exactly); a slash after the
// last point means there is no extension.
bool IsLnkFile(std::string_view name);

// The local base path that the shortcut file at `path` records; the path is taken as it
// names the file, and only a regular file is read.
base::Result<std::string> GetLinkFileTargetPath(const std::string& path);
// The same of the entry `name` of the folder open as `folder` (at `path`): opened relative to
// the folder without following a link or waiting on a FIFO (base::fs::OpenFileAt), and read
// through that descriptor.
base::Result<std::string> GetLinkFileTargetPath(int folder, const std::string& name,
                                                const std::string& path);

// True when `path`, made absolute and with "." and ".." and symbolic links resolved, lies
// strictly inside the folder `root` (resolved the same way).
bool IsInside(const std::string& root, const std::string& path);

// `name` below the folder `dir`.
std::string JoinPath(const std::string& dir, const std::string& name);

// A name from the cloud that can be one element of a local path: not "", "." or "..", and
// holding no "/" and no NUL.
bool IsSafeName(std::string_view name);

}  // namespace datatransfer::taskmanager::util
