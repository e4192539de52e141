#include "base/fs/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/error/system_error.h"
#include "base/text/text.h"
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

TEST(OpenRegularFile, OpensOnlyRegularFilesAndNeverWaitsOnAPipe) {
  testsupport::TempDir tmp("fs-open");
  const std::filesystem::path& root = tmp.path();
  std::ofstream(root / "file") << "x";
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(root / "fifo", root / "to-fifo");
  std::filesystem::create_directories(root / "dir");

  auto fd = OpenRegularFile((root / "file").string());
  ASSERT_TRUE(fd) << fd.error().Text();
  ::close(*fd);
  struct Case {
    std::filesystem::path path;
    const char* kind;
  };
  const Case refused[] = {{root / "fifo", "a FIFO"},
                          {root / "to-fifo", "a FIFO"},
                          {"/dev/zero", "a character device"},
                          {root / "dir", "a folder"}};
  for (const Case& c : refused) {
    auto r = OpenRegularFile(c.path.string());
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(Is(r.error(), ErrLocalFileNotRegular)) << r.error().Text();
    EXPECT_EQ(r.error().Text(), "LocalFileNotRegular: " + text::Quote(c.path.string()) + " is " +
                                    c.kind + ", not a regular file or a folder");
  }
  auto missing = OpenRegularFile((root / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Text();
}

// Whether `fd` is an open descriptor of the process.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ClosesWhatItOwnsOnceAndHandsItOverOnAMove) {
  const int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  {
    Fd a(first);
    Fd b(std::move(a));
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), first);
    Fd c;
    c = std::move(b);
    EXPECT_TRUE(isOpen(first));
    c.Reset(second);  // the first goes, the second is owned
    EXPECT_FALSE(isOpen(first));
    EXPECT_TRUE(isOpen(second));
  }
  EXPECT_FALSE(isOpen(second));
}

TEST(Narrow, TakesAwayOnlyWhatIsBeyondTheMost) {
  namespace sfs = std::filesystem;
  testsupport::TempDir tmp("fs-narrow");
  const sfs::path& root = tmp.path();
  struct Case {
    const char* name;
    bool dir;
    mode_t before, most, after;
  };
  for (const Case& c : {Case{"wide-dir", true, 0755, kPrivateDirMode, 0700},
                        Case{"wide-file", false, 0644, kPrivateFileMode, 0600},
                        Case{"read-only", false, 0400, kPrivateFileMode, 0400},
                        Case{"private", false, 0600, kPrivateFileMode, 0600}}) {
    const auto p = root / c.name;
    if (c.dir) {
      sfs::create_directory(p);
    } else {
      std::ofstream(p) << "x";
    }
    ::chmod(p.c_str(), c.before);
    EXPECT_FALSE(Narrow(p.string(), c.most)) << c.name;
    EXPECT_EQ(testsupport::ModeOf(p), c.after) << c.name;
  }
  EXPECT_FALSE(Narrow((root / "missing").string(), kPrivateFileMode));
  // A link is left alone, and so is what it points to.
  sfs::create_symlink(root / "wide-file", root / "link");
  ::chmod((root / "wide-file").c_str(), 0644);
  EXPECT_FALSE(Narrow((root / "link").string(), kPrivateFileMode));
  EXPECT_EQ(testsupport::ModeOf(root / "wide-file"), 0644u);
}

}  // namespace
}  // namespace base::fs
