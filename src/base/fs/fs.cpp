#include "base/fs/fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace base::fs {

Error MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Error();
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return Errorf("mkdir {}: {}", prefix, std::strerror(errno));
    }
  }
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
  if (S_ISLNK(st.st_mode)) return Error();
  const mode_t mode = st.st_mode & 07777;
  if ((mode & ~most) == 0) return Error();
  if (::chmod(path.c_str(), mode & most) != 0) {
    return Errorf("chmod {}: {}", path, std::strerror(errno));
  }
  return Error();
}

}  // namespace base::fs
