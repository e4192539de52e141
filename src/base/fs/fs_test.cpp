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

// What a read of the whole file open as `fd` gives.
std::string readAll(const Fd& fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::pread(fd.Get(), buf, sizeof buf, off_t(out.size()))) > 0;) {
    out.append(buf, size_t(n));
  }
  return out;
}

// A folder someone else may write into, below which links and files take the places of what
// was there: a walk from it follows none of them, and reaches only what lies below it.
TEST(OpenBeneath, FollowsNoLinkBelowTheFolderItStartsFrom) {
  namespace sfs = std::filesystem;
  testsupport::TempDir tmp("fs-beneath");
  const std::string top = tmp.Path("top");
  (void)tmp.Write("top/sub/file", "inside");
  (void)tmp.Write("top/plain", "plain");
  const std::string secret = tmp.Write("private/key", "secret");
  sfs::create_symlink(tmp.Path("private"), top + "/to-private");
  sfs::create_symlink(secret, top + "/sub/to-key");
  ASSERT_EQ(::mkfifo((top + "/fifo").c_str(), 0600), 0);
  // The folder named is taken with the links in its own path.
  sfs::create_symlink(top, tmp.Path("named"));

  struct Case {
    std::string root, path;
    std::string read;     // what the file holds; empty: refused
    std::string refusal;  // the refusal's text
  };
  auto link = [](const std::string& p) { return NotRegularFile(p, S_IFLNK).Text(); };
  const Case cases[] = {
      {top, top + "/sub/file", "inside", ""},
      {tmp.Path("named"), tmp.Path("named/sub/file"), "inside", ""},
      {top, top + "/sub/to-key", "", link(top + "/sub/to-key")},
      {top, top + "/to-private/key", "", link(top + "/to-private")},
      {top, top + "/plain/file", "",
       "LocalFileNotRegular: " + text::Quote(top + "/plain") + " is a regular file, not a folder"},
      {top, top + "/fifo", "", NotRegularFile(top + "/fifo", S_IFIFO).Text()},
      {top, top + "/../private/key", "",
       "open " + text::Quote(top + "/../private/key") + ": not a path below the folder " +
           text::Quote(top)},
      {top + "/sub", top + "/sub-other/file", "",
       "open " + text::Quote(top + "/sub-other/file") + ": not a path below the folder " +
           text::Quote(top + "/sub")},
      // Without a folder to start from, the path is the user's own choice, links and all.
      {"", top + "/sub/to-key", "secret", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto fd = OpenFileBeneath(c.root, c.path);
    if (!c.read.empty()) {
      ASSERT_TRUE(fd) << fd.error().Text();
      EXPECT_EQ(readAll(*fd), c.read);
      continue;
    }
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().Text(), c.refusal);
    EXPECT_EQ(Is(fd.error(), ErrLocalFileNotRegular), c.refusal.starts_with("LocalFile"));
  }

  // A step that is a link names the element, the way to what lies below it.
  auto below = OpenParentBeneath(top, top + "/to-private/new");
  ASSERT_FALSE(below);
  const StepError* step = As<StepError>(below.error());
  ASSERT_NE(step, nullptr) << below.error().Text();
  EXPECT_EQ(step->Path(), top + "/to-private");
  EXPECT_TRUE(S_ISLNK(step->Mode()));

  // Folders made on the way are made below the folder only, never behind a link.
  auto made = OpenFolderBeneath(top, top + "/new/deeper", 0700);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(sfs::is_directory(top + "/new/deeper"));
  EXPECT_FALSE(OpenFolderBeneath(top, top + "/to-private/new", 0700));
  EXPECT_FALSE(sfs::exists(tmp.Path("private/new")));

  // The folder opened stays the one the walk reached, whatever takes its name afterwards.
  auto sub = OpenParentBeneath(top, top + "/sub/file");
  ASSERT_TRUE(sub) << sub.error().Text();
  sfs::rename(top + "/sub", top + "/sub-moved");
  sfs::create_symlink(tmp.Path("private"), top + "/sub");
  const Fd file(::openat(sub->folder.Get(), sub->name.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(readAll(file), "inside");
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
