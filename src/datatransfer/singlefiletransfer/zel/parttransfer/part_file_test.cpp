#include "datatransfer/singlefiletransfer/zel/parttransfer/part_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/scoped.h"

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

// The disk is started on each span once every byte of it and before it is written (or was left
// by an earlier run), one span after another in file order, right after the write that
// finished it; the partly written span at the end is left to the flush.
TEST(PartFileTest, StartsTheWriteBackOfEachFinishedSpanInFileOrder) {
  constexpr int64_t kSpan = 4096;
  struct Step {
    int64_t offset;
    int64_t len;
    int started;           // spans started once the step is done
    bool earlier = false;  // left by an earlier run (CountAsWritten) rather than written
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"in file order",
       {{0, 2048, 0}, {2048, 2048, 1}, {4096, 4096, 2}, {8192, 4000, 2}, {12192, 4292, 4}}},
      {"later parts first, as parallel parts finish",
       {{8192, 4096, 0}, {12288, 5000, 0}, {4096, 4096, 0}, {0, 4096, 4}}},
      {"overlapping writes, as a part fetched again",
       {{0, 3000, 0}, {0, 3000, 0}, {1000, 4000, 1}, {5000, 3192, 2}}},
      {"after what an earlier run left",
       {{0, 6000, 0, true}, {6000, 2192, 2}, {12288, 4096, 2}, {8192, 4096, 4}}},
  };
  testsupport::ScopedHook span(writeBackSpan, kSpan);
  testsupport::TempDir dir("part-file-write-back");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<off_t, off_t>> started;
    testsupport::ScopedHook start(hookSyncFileRange,
                                  [&](int, off_t offset, off_t len, unsigned flags) {
                                    EXPECT_EQ(flags, unsigned{SYNC_FILE_RANGE_WRITE});
                                    started.emplace_back(offset, len);
                                    return 0;
                                  });
    const std::string path = dir.Write(c.name, "");
    auto file = PartFile::Open(path);
    ASSERT_TRUE(file) << file.error().Text();
    const std::string bytes(5 * kSpan, 'x');
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.offset);
      if (step.earlier) {
        (*file)->CountAsWritten(step.offset, step.len);
      } else {
        ASSERT_FALSE((*file)->WriteAt(bytes.data(), static_cast<size_t>(step.len), step.offset));
      }
      ASSERT_EQ(started.size(), static_cast<size_t>(step.started));
    }
    for (size_t i = 0; i < started.size(); ++i) {
      EXPECT_EQ(started[i], std::make_pair(off_t(i) * kSpan, off_t{kSpan})) << "span " << i;
    }
  }
}

// A write that finishes a span while another thread is starting the write-back of the span
// before it neither waits for the disk nor is forgotten: that thread starts it next.
TEST(PartFileTest, ASpanFinishedWhileAnotherIsStartedIsStartedNext) {
  constexpr int64_t kSpan = 4096;
  testsupport::ScopedHook span(writeBackSpan, kSpan);
  std::mutex mu;  // guards started and secondWritten
  std::condition_variable changed;
  std::vector<off_t> started;
  bool secondWritten = false;
  testsupport::ScopedHook start(hookSyncFileRange, [&](int, off_t offset, off_t, unsigned) {
    std::unique_lock lock(mu);
    started.push_back(offset);
    changed.notify_all();
    if (offset == 0) {
      // A slow disk: the start of span 0 lasts until the write of span 1 is done.
      EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return secondWritten; }))
          << "the write of span 1 waited for the start of span 0";
    }
    return 0;
  });
  testsupport::TempDir dir("part-file-write-back-meanwhile");
  auto file = PartFile::Open(dir.Write("f", ""));
  ASSERT_TRUE(file) << file.error().Text();
  const std::string bytes(kSpan, 'x');
  std::jthread first([&] { EXPECT_FALSE((*file)->WriteAt(bytes.data(), bytes.size(), 0)); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return !started.empty(); }));
  }
  EXPECT_FALSE((*file)->WriteAt(bytes.data(), bytes.size(), kSpan));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(started, std::vector<off_t>{0});
    secondWritten = true;
  }
  changed.notify_all();
  first.join();
  EXPECT_EQ(started, (std::vector<off_t>{0, kSpan}));
}

// A write-back that cannot be started for a failing disk is a failed write: the file is not
// trusted. One that the system cannot start at all leaves everything to the flush at the end.
TEST(PartFileTest, AWriteBackThatFailsIsAFailedWrite) {
  constexpr int64_t kSpan = 4096;
  struct Case {
    int error;
    bool failsTheWrite;
  };
  const Case cases[] = {{EIO, true}, {ENOSPC, true}, {ENOSYS, false}, {EINVAL, false}};
  testsupport::ScopedHook span(writeBackSpan, kSpan);
  testsupport::TempDir dir("part-file-write-back-fails");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    int calls = 0;
    testsupport::ScopedHook start(hookSyncFileRange, [&](int, off_t, off_t, unsigned) {
      ++calls;
      errno = c.error;
      return -1;
    });
    const std::string path = dir.Write(std::to_string(c.error), "");
    auto file = PartFile::Open(path);
    ASSERT_TRUE(file) << file.error().Text();
    const std::string bytes(kSpan, 'x');
    const base::Error err = (*file)->WriteAt(bytes.data(), bytes.size(), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ((*file)->WriteFailed(), c.failsTheWrite);
    if (c.failsTheWrite) {
      EXPECT_NE(err.Text().find(std::strerror(c.error)), std::string::npos) << err.Text();
      EXPECT_NE(err.Text().find(path), std::string::npos) << err.Text();
    } else {
      EXPECT_FALSE(err) << err.Text();
      // Nothing more is tried.
      EXPECT_FALSE((*file)->WriteAt(bytes.data(), bytes.size(), kSpan));
      EXPECT_EQ(calls, 1);
    }
    EXPECT_EQ(testsupport::ReadFile(path).size(),
              c.failsTheWrite ? bytes.size() : 2 * bytes.size());
  }
}

}  // namespace
}  // namespace datatransfer::singlefiletransfer::zel::parttransfer
