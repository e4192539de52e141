#include "base/fs/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace base::fs {
namespace {

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(MakeDirs, MakesMissingParentsPrivateAndLeavesExistingFoldersAlone) {
  auto root = std::filesystem::temp_directory_path() / ("fs_test_" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "existing");
  std::filesystem::permissions(root / "existing", std::filesystem::perms(0755));

  EXPECT_FALSE(MakeDirs((root / "existing/a/b/").string()));
  EXPECT_EQ(modeOf(root / "existing"), 0755u);
  EXPECT_EQ(modeOf(root / "existing/a"), 0700u);
  EXPECT_EQ(modeOf(root / "existing/a/b"), 0700u);
  EXPECT_FALSE(MakeDirs((root / "existing/a/b").string())) << "a second call is no error";
  EXPECT_FALSE(MakeDirs(""));

  std::ofstream(root / "file") << "x";
  Error err = MakeDirs((root / "file").string());
  EXPECT_EQ(err.Text(), "mkdir " + (root / "file").string() + ": Not a directory");
  err = MakeDirs((root / "file/below").string());
  EXPECT_EQ(err.Text(), "mkdir " + (root / "file/below").string() + ": Not a directory");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace base::fs
