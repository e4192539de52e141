// The rules that name tasks: the MD5 of a task's key fields joined by "-", and the base name
// of a local path.
#pragma once

#include <string>
#include <string_view>

namespace datatransfer::model {

// 32 lower-case hexadecimal digits of the MD5 digest of `key`.
std::string Md5Hex(std::string_view key);

// The last element of `path` after trailing slashes are dropped: "." for an empty path, "/"
// for a path of slashes only.
std::string BaseName(std::string_view path);

}  // namespace datatransfer::model
