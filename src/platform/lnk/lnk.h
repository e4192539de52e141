// Reading Windows Shell Link (.lnk) files: the local base path their link information records.
//
// Shortcut files come from the user's disk and may be cut short or made on purpose to mislead,
// so every size and offset in them is checked against the bytes actually there before use.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error/error.h"

namespace platform::lnk {

inline const base::Error ErrNotShellLink = base::NewError("lnk: not a shell link");
inline const base::Error ErrCorruptShellLink = base::NewError("lnk: corrupt shell link");
inline const base::Error ErrNoLocalBasePath = base::NewError("lnk: no local base path");

// Files larger than this are refused without being read in full.
inline constexpr uint64_t kMaxLinkFileSize = 1 << 20;

// The local base path of a shell link held in memory: the Unicode one when the link records
// it, otherwise the ANSI one (read byte for byte).
base::Result<std::string> ParseLocalBasePath(std::span<const uint8_t> data);

// Reads the file open as `fd` (at `path`, for the texts) from where it stands to its end, and
// parses it as above.
base::Result<std::string> ReadLocalBasePath(int fd, const std::string& path);

// Reads the file at `path`, as the path names it, and parses it as above. Only a regular file
// is read (base::fs::OpenRegularFile): a FIFO there is refused, not waited on.
base::Result<std::string> ReadLocalBasePath(const std::string& path);

}  // namespace platform::lnk
