#include "base/fs/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/files.h"

namespace base::fs {
namespace {

TEST(MakeDirs, MakesMissingParentsPrivateAndLeavesExistingFoldersAlone) {
  testsupport::TempDir tmp("fs-test");
  const std::filesystem::path& root = tmp.path();
  std::filesystem::create_directories(root / "existing");
  std::filesystem::permissions(root / "existing", std::filesystem::perms(0755));

  EXPECT_FALSE(MakeDirs((root / "existing/a/b/").string()));
  EXPECT_EQ(testsupport::ModeOf(root / "existing"), 0755u);
  EXPECT_EQ(testsupport::ModeOf(root / "existing/a"), 0700u);
  EXPECT_EQ(testsupport::ModeOf(root / "existing/a/b"), 0700u);
  EXPECT_FALSE(MakeDirs((root / "existing/a/b").string())) << "a second call is no error";
  EXPECT_FALSE(MakeDirs(""));

  std::ofstream(root / "file") << "x";
  Error err = MakeDirs((root / "file").string());
  EXPECT_EQ(err.Text(), "mkdir " + (root / "file").string() + ": Not a directory");
  err = MakeDirs((root / "file/below").string());
  EXPECT_EQ(err.Text(), "mkdir " + (root / "file/below").string() + ": Not a directory");
}

}  // namespace
}  // namespace base::fs
