/*
 * File helpers that report most failures to gtest instead of throwing, so a test goes on to its
 * own checks. TempDir owns a folder for the length of a scope.
 */
#include "support/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace testsupport {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  EXPECT_TRUE(out.good()) << "writing " << path;
}

void Rewrite(const fs::path& path, std::string_view bytes, bool timeMoves) {
  struct stat before {};
  // ASSERT returns from the function, which gtest allows just in functions returning void. The
  // times are read first because writing changes them.
  ASSERT_EQ(::stat(path.c_str(), &before), 0) << path;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  // Overwrites before cutting, so the file is not emptied first as O_TRUNC would do.
  const bool written = ::pwrite(fd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size()) &&
                       ::ftruncate(fd, off_t(bytes.size())) == 0;
  ::close(fd);
  ASSERT_TRUE(written) << "writing " << path;
  timespec times[2] = {before.st_atim, before.st_mtim};
  if (timeMoves) times[1].tv_sec += 7;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "stat " << path;
    return 0;
  }
  // Drops the file type bits that st_mode also holds.
  return st.st_mode & 07777;
}

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X's in `tmpl` itself.
  if (::mkdtemp(tmpl.data()) != nullptr) {
    path_ = tmpl;
  } else {
    ADD_FAILURE() << "mkdtemp " << tmpl;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& relative, std::string_view content) const {
  const fs::path p = path_ / relative;
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  WriteFile(p, content);
  // Sets 0600 whatever the umask left.
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, ec);
  return p.string();
}

}  // namespace testsupport
