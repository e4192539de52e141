/*
 * Works on names as plain text, and asks the file system only to read a shortcut's target or
 * resolve two paths for comparison. JoinPath joins whatever it is given, so a cloud name has to
 * pass IsSafeName before the joined path is used.
 */
#include "datatransfer/taskmanager/util/util.h"

#include <filesystem>
#include <system_error>

#include "base/fs/fs.h"
#include "platform/lnk/lnk.h"

namespace datatransfer::taskmanager::util {

bool IsLnkFile(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  return ext.find('/') == std::string_view::npos && ext == "lnk";
}

base::Result<std::string> GetLinkFileTargetPath(const std::string& path) {
  return platform::lnk::ReadLocalBasePath(path);
}

base::Result<std::string> GetLinkFileTargetPath(int folder, const std::string& name,
                                                const std::string& path) {
  auto fd = base::fs::OpenFileAt(folder, name, path);
  if (!fd) return base::Fail(fd.error());
  return platform::lnk::ReadLocalBasePath(fd->Get(), path);
}

bool IsInside(const std::string& root, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The path need not exist: its existing leading part is resolved and the rest normalized as
  // text. A path that fails to resolve counts as outside.
  const fs::path r = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return false;
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  auto ri = r.begin();
  auto pi = p.begin();
  // Whole elements are compared, so /a/bc is not inside /a/b, as a text prefix test would say.
  for (; ri != r.end(); ++ri, ++pi) {
    if (pi == p.end() || *ri != *pi) return false;
  }
  // An element must be left over: /a/b/c leaves "c", the root itself leaves none.
  return pi != p.end();
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  // An empty folder gives the bare name, not "/name" at the file system root.
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool IsSafeName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // C path calls end at a NUL, so the name would be cut short there.
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace datatransfer::taskmanager::util
