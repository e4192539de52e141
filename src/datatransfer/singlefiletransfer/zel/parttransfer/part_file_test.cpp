#include "datatransfer/singlefiletransfer/zel/parttransfer/part_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.h"

namespace datatransfer::singlefiletransfer::zel::parttransfer {
namespace {

// A part file is written only where its name is a regular file of its own: a symbolic link or
// a second name of another file is refused, and the other file keeps its bytes.
TEST(PartFileTest, OpensOnlyARegularFileWithOneName) {
  enum class Kind { Plain, Symlink, Hardlink };
  struct Case {
    const char* name;
    Kind kind;
  };
  const Case cases[] = {
      {"regular file", Kind::Plain},
      {"symbolic link", Kind::Symlink},
      {"hard link", Kind::Hardlink},
  };
  testsupport::TempDir dir("part-file");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string other = dir.Write(std::string("other-") + c.name, "the user's own bytes");
    const std::string path = dir.Path(std::string("part-") + c.name);
    switch (c.kind) {
      case Kind::Plain:
        dir.Write(std::string("part-") + c.name, "");
        break;
      case Kind::Symlink:
        ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
        break;
      case Kind::Hardlink:
        ASSERT_EQ(::link(other.c_str(), path.c_str()), 0);
        break;
    }
    auto file = PartFile::Open(path);
    if (c.kind == Kind::Plain) {
      ASSERT_TRUE(file) << file.error().Text();
      ASSERT_FALSE((*file)->WriteAt("abc", 3, 2));
      EXPECT_EQ(testsupport::ReadFile(path), std::string("\0\0abc", 5));
    } else {
      EXPECT_FALSE(file) << "opened";
      if (!file) {
        EXPECT_NE(file.error().Text().find(path), std::string::npos) << file.error().Text();
      }
    }
    EXPECT_EQ(testsupport::ReadFile(other), "the user's own bytes");
  }
}

}  // namespace
}  // namespace datatransfer::singlefiletransfer::zel::parttransfer
