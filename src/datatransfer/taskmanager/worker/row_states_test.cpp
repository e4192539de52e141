#include "datatransfer/taskmanager/worker/row_states.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs/fs.h"
#include "base/time/time.h"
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
      EXPECT_EQ(RowStates::StillRefused(row), c.stillRefused);
    }
  }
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
