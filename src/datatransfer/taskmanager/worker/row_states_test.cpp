#include "datatransfer/taskmanager/worker/row_states.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs/fs.h"
#include "base/time/time.h"
#include "datatransfer/dao/options.h"
#include "datatransfer/taskmanager/worker/scan_child.h"
#include "datatransfer/taskmanager/worker/workers.h"
#include "support/files.h"

namespace datatransfer::taskmanager::worker {
namespace {

using namespace std::chrono_literals;

std::chrono::seconds fiveTimesTwoTo(int64_t retried) { return 5s * (int64_t{1} << retried); }

TEST(RowStatesTest, WhatARowIsAndWhetherARefusedChildMayGoNow) {
  testsupport::TempDir dir("row-kinds");
  const std::string regular = dir.Write("a.txt", "a");
  const std::string fifo = dir.Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    model::TaskState state;
    std::string failReason;
    std::string localPath;
    bool isDir = false;
    std::string checkNameMode;
    RowKind kind;
    bool stillRefused = true;  // read for refused rows only
  };
  const std::string taken = ErrCloudFileNameTaken.Text() + ": the name \"a.txt\" is taken";
  const std::string notRegular = base::fs::NotRegularFile(fifo, S_IFIFO).Text();
  const std::string loop = ErrFolderListingLoop.Text() + ": the listing of folder f went round";
  const std::vector<Case> cases = {
      {"waiting", model::TaskStateNew, "", regular, false, "", RowKind::Transfer},
      {"a stale reason of a resolved failure", model::TaskStateNew, "network down", regular, false,
       "", RowKind::Transfer},
      {"finished", model::TaskStaCompleted, "", regular, false, "", RowKind::Finished},
      {"failed", model::TaskStateFail, "network down", regular, false, "", RowKind::Failed},
      {"a name another child holds", model::TaskStateFail, taken, regular, false, "",
       RowKind::Refused, true},
      {"the same, resolved", model::TaskStateNew, taken, regular, false, "", RowKind::Refused,
       true},
      {"the same, where the folder takes the next free name", model::TaskStateNew, taken, regular,
       false, "auto_rename", RowKind::Refused, false},
      {"a name that cannot be a local one", model::TaskStateNew,
       ErrCloudFileNameRefused.Text() + ": \"..\"", regular, false, "auto_rename", RowKind::Refused,
       true},
      {"a pipe, still a pipe", model::TaskStateNew, notRegular, fifo, false, "", RowKind::Refused,
       true},
      {"a pipe, now a regular file", model::TaskStateNew, notRegular, regular, false, "",
       RowKind::Refused, false},
      {"an entry that could not be looked at, still not there", model::TaskStateNew,
       ErrLocalEntryUnreadable.Text() + ": lstat /x: File name too long", dir.Path("gone"), false,
       "", RowKind::Refused, true},
      {"the same, a regular file now", model::TaskStateNew,
       ErrLocalEntryUnreadable.Text() + ": lstat /x: File name too long", regular, false, "",
       RowKind::Refused, false},
      {"a stand-in of a folder whose listing went round", model::TaskStateFail, loop, regular, true,
       "", RowKind::ListingStandIn},
      {"a reason that only begins like a refusal", model::TaskStateFail,
       ErrCloudFileNameTaken.Text() + "Elsewhere", regular, false, "", RowKind::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::TransferTask row;
    row.Action = model::ActionDownload;
    row.State = c.state;
    row.FailReason = c.failReason;
    row.LocalPath = c.localPath;
    row.IsDir = c.isDir;
    row.CheckNameMode = c.checkNameMode;
    EXPECT_EQ(RowStates::KindOf(row), c.kind);
    if (c.kind == RowKind::Refused) {
      dao::UpdateTaskOption entry;
      EXPECT_EQ(bool(RowStates::Recheck(row, entry)), c.stillRefused);
      EXPECT_FALSE(entry.LocalFile);  // a download's entry is only looked at
    }
  }
}

// A refused upload child made runnable again is examined as its folder scan would examine it:
// a regular file goes with what it is now, a folder stays refused with a reason that says so,
// anything else stays refused with the reason as it is now.
TEST(RowStatesTest, ARefusedUploadChildIsExaminedAsTheScanWouldExamineIt) {
  testsupport::TempDir dir("row-recheck");
  const std::string regular = dir.Write("a.txt", "twelve bytes");
  const std::string fifo = dir.Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir.Path("sub");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string link = dir.Path("link");
  ASSERT_EQ(::symlink(regular.c_str(), link.c_str()), 0);
  const std::string gone = dir.Path("gone");
  struct stat st {};
  ASSERT_EQ(::lstat(regular.c_str(), &st), 0);

  const std::string wasPipe = base::fs::NotRegularFile(fifo, S_IFIFO).Text();
  const std::string unreadable = ErrLocalEntryUnreadable.Text() + ": lstat /x: File name too long";
  struct Case {
    std::string name;
    std::string failReason;
    std::string localPath;
    std::string still;  // empty: it may go
  };
  const std::vector<Case> cases = {
      {"a pipe, a regular file now", wasPipe, regular, ""},
      {"an entry that could not be looked at, a regular file now", unreadable, regular, ""},
      {"a pipe, still a pipe", unreadable, fifo, wasPipe},
      {"a pipe, a folder now", wasPipe, folder, FolderNow(folder).Text()},
      {"a pipe, a symbolic link now", wasPipe, link,
       base::fs::NotRegularFile(link, S_IFLNK).Text()},
      {"a pipe, gone", wasPipe, gone,
       ErrLocalEntryUnreadable.Text() + ": lstat " + gone + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::TransferTask row;
    row.Action = model::ActionUpload;
    row.State = model::TaskStateNew;
    row.FailReason = c.failReason;
    row.LocalPath = c.localPath;
    ASSERT_EQ(RowStates::KindOf(row), RowKind::Refused);
    dao::UpdateTaskOption entry;
    const base::Error still = RowStates::Recheck(row, entry);
    EXPECT_EQ(still.Text(), c.still);
    if (!c.still.empty()) {
      model::TransferTask again;
      again.FailReason = still.Text();
      EXPECT_EQ(RowStates::KindOf(again), RowKind::Refused);
      EXPECT_FALSE(entry.LocalFile);
      continue;
    }
    EXPECT_EQ(row.Size, 12);
    EXPECT_EQ(row.LocalModifyAt, model::Time::Local(base::UnixTime{
                                     int64_t(st.st_mtim.tv_sec), int32_t(st.st_mtim.tv_nsec)}));
    ASSERT_TRUE(entry.LocalFile);
    EXPECT_EQ(entry.LocalFile->Size, 12);
    EXPECT_EQ(entry.LocalFile->LocalModifyAt, row.LocalModifyAt);
    EXPECT_FALSE(entry.LocalPath);
  }
  EXPECT_EQ(FolderNow(folder).Text(),
            "LocalFileNotRegular: \"" + folder + "\" is a folder now, not a file: upload it as a "
            "folder");
  EXPECT_TRUE(base::Is(FolderNow(folder), base::fs::ErrLocalFileNotRegular));
}

// A listed row is due when its retry time has passed; one whose stored time lies further ahead
// than its own delay was written before the clock was set back, and is due at once. A retry
// decided in this run waits its delay on the steady clock, whatever the wall clock does.
TEST(RowStatesTest, ARowIsDueAfterItsDelayWhateverTheWallClockDoes) {
  base::FakeClock clock;
  const auto wall = [&](std::chrono::seconds ahead) {
    return model::Time::Local(base::FromSysTime(clock.Now() + ahead));
  };
  struct Case {
    std::string name;
    std::chrono::seconds ahead;  // the stored retry time, from now
    int64_t retried;
    bool due;
  };
  const std::vector<Case> cases = {
      {"passed", -1s, 1, true},
      {"within its first delay", 4s, 1, false},
      {"within its third delay", 19s, 3, false},
      {"beyond its first delay: the clock went back", 6s, 1, true},
      {"an hour ahead: the clock went back", 3600s, 3, true},
  };
  RowStates rows(clock, &fiveTimesTwoTo, 20s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::TransferTask row;
    row.TaskID = "t";
    row.State = model::TaskStateRetry;
    row.RetriedCount = c.retried;
    row.NextRetryTime = wall(c.ahead);
    EXPECT_EQ(rows.Due(row), c.due);
  }
  EXPECT_TRUE(rows.Due(model::TransferTask{}));  // never retried
}

}  // namespace
}  // namespace datatransfer::taskmanager::worker
