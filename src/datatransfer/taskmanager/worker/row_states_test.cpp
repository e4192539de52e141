#include "datatransfer/taskmanager/worker/row_states.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "base/fs/fs.h"
#include "base/time/time.h"
#include "datatransfer/dao/file_transfer_task_dao.h"
#include "datatransfer/dao/options.h"
#include "datatransfer/taskmanager/test_support.h"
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
    model::TransferAction action = model::ActionDownload;
  };
  const std::string taken = ErrCloudFileNameTaken.Text() + ": the name \"a.txt\" is taken";
  const std::string notRegular = base::fs::NotRegularFile(fifo, S_IFIFO).Text();
  const std::string loop = ErrFolderListingLoop.Text() + ": the listing of folder f went round";
  const std::string notFolder =
      base::Error(base::MakeError<base::fs::StepError>(fifo, S_IFIFO)).Text();
  const std::string unreadableFolder =
      ErrLocalEntryUnreadable.Text() + ": open /x: Permission denied";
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
       "", RowKind::FolderStandIn},
      {"a pipe at a download's name, gone now", model::TaskStateNew, notRegular, dir.Path("gone"),
       false, "", RowKind::Refused, false},
      {"a folder of a download with a pipe at its name", model::TaskStateFail, notFolder, fifo,
       true, "", RowKind::FolderStandIn},
      {"an upload's folder with a pipe at its name", model::TaskStateNew, notFolder, fifo, true, "",
       RowKind::FolderStandIn, true, model::ActionUpload},
      {"an upload's folder its scan could not read", model::TaskStateFail, unreadableFolder,
       regular, true, "", RowKind::FolderStandIn, true, model::ActionUpload},
      {"an upload's folder whose name is not text", model::TaskStateFail,
       ErrLocalFileNameNotUTF8.Text() + ": \"\\xff\" is not valid UTF-8", regular, true, "",
       RowKind::Refused, true, model::ActionUpload},
      {"a download's folder whose name another child holds", model::TaskStateFail, taken, regular,
       true, "", RowKind::Refused, true},
      {"a reason that only begins like a refusal", model::TaskStateFail,
       ErrCloudFileNameTaken.Text() + "Elsewhere", regular, false, "", RowKind::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::TransferTask row;
    row.Action = c.action;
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
// anything else stays refused with the reason as it is now; one below a link is never examined
// through it.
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
  // A subfolder put in the place of another, as a link to a folder holding a file of the name.
  (void)dir.Write("elsewhere/a.txt", "twelve bytes");
  const std::string via = dir.Path("via");
  ASSERT_EQ(::symlink(dir.Path("elsewhere").c_str(), via.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(regular.c_str(), &st), 0);

  const std::string wasPipe = base::fs::NotRegularFile(fifo, S_IFIFO).Text();
  const std::string unreadable = ErrLocalEntryUnreadable.Text() + ": lstat /x: File name too long";
  struct Case {
    std::string name;
    std::string failReason;
    std::string localPath;
    std::string still;  // empty: it may go
    std::string root;   // the folder the user chose; empty: the row keeps none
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
      {"a pipe, below a link now", wasPipe, via + "/a.txt",
       base::fs::NotRegularFile(via, S_IFLNK).Text(), dir.path().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::TransferTask row;
    row.Action = model::ActionUpload;
    row.State = model::TaskStateNew;
    row.FailReason = c.failReason;
    row.LocalPath = c.localPath;
    row.LocalRootPath = c.root;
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
    EXPECT_EQ(row.LocalModifyAt, model::Time::Local(base::UnixTime{int64_t(st.st_mtim.tv_sec),
                                                                   int32_t(st.st_mtim.tv_nsec)}));
    ASSERT_TRUE(entry.LocalFile);
    EXPECT_EQ(entry.LocalFile->Size, 12);
    EXPECT_EQ(entry.LocalFile->LocalModifyAt, row.LocalModifyAt);
    EXPECT_FALSE(entry.LocalPath);
  }
  EXPECT_EQ(FolderNow(folder).Text(), "LocalFileNotRegular: \"" + folder +
                                          "\" is a folder now, not a file: upload it as a "
                                          "folder");
  EXPECT_TRUE(base::Is(FolderNow(folder), base::fs::ErrLocalFileNotRegular));
}

// What is held of a row goes out with the row's next write, the later value of each field
// winning, and keeps its conditions: written later, a held write whose conditions no longer
// hold goes. A write whose refusal is only told leaves nothing held.
TEST(RowStatesTest, AHeldWriteGoesWithTheRowsNextWriteAndKeepsItsConditions) {
  testsupport::TempDir dir("row-writes");
  auto made = dao::NewTransferTaskDao(dir.Path(""), base::log::GetDefaultLogger(""));
  ASSERT_TRUE(made);
  dao::FileTransferTaskDao& store = **made;
  const std::string file = dir.Path("task");
  const base::Context ctx;
  base::FakeClock clock;
  RowStates rows(clock, &fiveTimesTwoTo, 20s);
  auto insert = [&](const std::string& name) {
    model::TransferTask t;
    t.LocalPath = dir.Path(name);
    t.Action = model::ActionUpload;
    t.ActionID = "up-1";
    EXPECT_FALSE(store.InsertTransferTask(ctx, t));
    return t.TaskID;
  };
  auto column = [&](const std::string& id, const std::string& name) {
    return dao::testing::Sqlite(file, "SELECT " + name + " FROM task WHERE task_id='" + id + "';");
  };
  auto overlaid = [&](const std::string& id) {
    model::TransferTask row = store.GetTransferTask(ctx, id).value();
    rows.Overlay(row);
    return row;
  };
  dao::UpdateTaskOption anew;  // a retry that starts a new upload
  anew.SetActionID("");
  anew.SetState(model::TaskStateRetry);
  dao::UpdateTaskOption processing;
  processing.SetState(model::TaskStateProcessing);
  processing.AddCondition("paused", int64_t{0});
  dao::UpdateTaskOption session;
  session.SetActionID("up-2");

  {
    SCOPED_TRACE("held, then a later write");
    const std::string id = insert("a");
    testing::refuseWrites(file, "rows BEFORE UPDATE ON task");
    EXPECT_TRUE(rows.Write(ctx, store, id, anew));
    EXPECT_TRUE(rows.Write(ctx, store, id, processing));
    rows.Flush(ctx, store);
    EXPECT_EQ(overlaid(id).ActionID, "");
    EXPECT_TRUE(rows.TryWrite(ctx, store, id, session));  // told, not held
    EXPECT_EQ(overlaid(id).ActionID, "");
    testing::takeWrites(file, "rows BEFORE UPDATE ON task");
    EXPECT_FALSE(rows.TryWrite(ctx, store, id, session));
    rows.Flush(ctx, store);
    EXPECT_EQ(column(id, "action_id") + " " + column(id, "state"), "up-2 2");
    EXPECT_EQ(overlaid(id).ActionID, "up-2");
  }
  {
    SCOPED_TRACE("held, its condition untrue when it is tried again");
    const std::string id = insert("b");
    testing::refuseWrites(file, "rows BEFORE UPDATE ON task");
    EXPECT_TRUE(rows.Write(ctx, store, id, processing));
    EXPECT_EQ(overlaid(id).State, model::TaskStateProcessing);
    testing::takeWrites(file, "rows BEFORE UPDATE ON task");
    ASSERT_FALSE(store.PauseAll(dao::kDirectRowWrite, ctx, std::nullopt));
    rows.Flush(ctx, store);
    EXPECT_EQ(column(id, "state") + " " + column(id, "paused"), "0 1");
    EXPECT_EQ(overlaid(id).State, model::TaskStateNew);
    ASSERT_FALSE(store.ResumeAll(dao::kDirectRowWrite, ctx, std::nullopt));
  }
  {
    SCOPED_TRACE("held, its condition untrue when a later write goes");
    const std::string id = insert("c");
    testing::refuseWrites(file, "rows BEFORE UPDATE ON task");
    EXPECT_TRUE(rows.Write(ctx, store, id, processing));
    testing::takeWrites(file, "rows BEFORE UPDATE ON task");
    ASSERT_FALSE(store.PauseAll(dao::kDirectRowWrite, ctx, std::nullopt));
    EXPECT_FALSE(rows.TryWrite(ctx, store, id, session));
    rows.Flush(ctx, store);
    EXPECT_EQ(column(id, "state") + " " + column(id, "paused") + " " + column(id, "action_id"),
              "0 1 up-2");
    EXPECT_EQ(overlaid(id).State, model::TaskStateNew);
    ASSERT_FALSE(store.ResumeAll(dao::kDirectRowWrite, ctx, std::nullopt));
  }
  {
    SCOPED_TRACE("held, and refused again with a later write that goes alone");
    const std::string id = insert("d");
    dao::UpdateTaskOption retry;
    retry.SetState(model::TaskStateRetry);
    retry.SetActionID("");
    retry.SetRetryReason("net");
    testing::refuseWrites(file, "reasons BEFORE UPDATE OF retry_reason ON task");
    EXPECT_TRUE(rows.Write(ctx, store, id, retry));
    EXPECT_FALSE(rows.TryWrite(ctx, store, id, session));
    EXPECT_EQ(column(id, "action_id") + " " + column(id, "state"), "up-2 0");
    rows.Flush(ctx, store);
    EXPECT_EQ(overlaid(id).ActionID, "up-2");
    EXPECT_EQ(overlaid(id).RetryReason, "net");
    testing::takeWrites(file, "reasons BEFORE UPDATE OF retry_reason ON task");
    rows.Flush(ctx, store);
    EXPECT_EQ(
        column(id, "action_id") + " " + column(id, "state") + " " + column(id, "retry_reason"),
        "up-2 5 net");
  }
}

// The outcome of an attempt whose Processing mark the store refused too, and that the store
// refused as well, keeps to its own rules whatever is done to the row before the store takes it:
// a finished row is recorded, never paused or run again as a transfer; a failure or a retry is
// paused and resumed as the row is, a resume of the paused row or a resolve of the failed one
// releasing it (a resolve of a row that waits its retry leaves it waiting); and what the store
// refuses of a pause, resume or resolve leaves what was held as it was. The store holds another row
// beside, failed, so that each write of every row at once has a row to refuse.
TEST(RowStatesTest, AHeldOutcomeIsKeptWhateverPausesResumesOrResolvesTheRow) {
  testsupport::TempDir dir("row-outcomes");
  const base::Context ctx;
  base::FakeClock clock;
  const std::string refuse = "rows BEFORE UPDATE ON task";
  struct Outcome {
    std::string name;
    dao::UpdateTaskOption write;
    std::optional<std::chrono::milliseconds> dueIn;
  };
  std::vector<Outcome> outcomes(3);
  outcomes[0].name = "finished";
  outcomes[0].write.SetState(model::TaskStaCompleted);
  outcomes[0].write.SetFileID("file-1");
  outcomes[0].write.SetEndTime(model::Time::Now());
  outcomes[1].name = "failed for good";
  outcomes[1].write.SetState(model::TaskStateFail);
  outcomes[1].write.SetFailReason("InternalError");
  outcomes[2].name = "to be retried";
  outcomes[2].write.SetState(model::TaskStateRetry);
  outcomes[2].write.SetRetriedCount(1);
  outcomes[2].write.SetNextRetryTime(model::Time::Local(base::FromSysTime(clock.Now() + 10s)));
  outcomes[2].dueIn = 10s;

  // What is done to the row once the store takes writes again; `file` refuses them while a
  // step runs `refused`.
  struct Ctx {
    RowStates& rows;
    dao::FileTransferTaskDao& store;
    model::TransferTask row;
    std::function<base::Error(const std::function<base::Error()>&)> refused;
    bool failed;    // the held outcome fails the row: a resolve has something to write
    bool finished;  // ... finishes it: it is never paused, so a resume has nothing to write
  };
  struct Op {
    std::string name;
    std::function<void(Ctx&)> run;
    bool pauses = false;    // the row is paused after it (unless it is finished)
    bool releases = false;  // a resume or resolve gave the row new attempts
    bool resolves = false;  // ... and it was a resolve: only a failed row has any
  };
  const std::vector<Op> ops = {
      {"every row paused",
       [&](Ctx& c) { EXPECT_FALSE(c.rows.PauseAll(ctx, c.store, std::nullopt)); }, true},
      {"every row paused, then resumed",
       [&](Ctx& c) {
         EXPECT_FALSE(c.rows.PauseAll(ctx, c.store, std::nullopt));
         EXPECT_FALSE(c.rows.ResumeAll(ctx, c.store, std::nullopt));
       },
       false, true},
      {"every row paused, then a refused resume of every row",
       [&](Ctx& c) {
         EXPECT_FALSE(c.rows.PauseAll(ctx, c.store, std::nullopt));
         EXPECT_TRUE(c.refused([&] { return c.rows.ResumeAll(ctx, c.store, std::nullopt); }));
       },
       true},
      {"a refused pause of every row",
       [&](Ctx& c) {
         EXPECT_TRUE(c.refused([&] { return c.rows.PauseAll(ctx, c.store, std::nullopt); }));
       }},
      {"the row paused", [&](Ctx& c) { EXPECT_FALSE(c.rows.Pause(ctx, c.store, c.row)); }, true},
      {"the row paused, then resumed",
       [&](Ctx& c) {
         EXPECT_FALSE(c.rows.Pause(ctx, c.store, c.row));
         EXPECT_FALSE(c.rows.Resume(ctx, c.store, c.row));
       },
       false, true},
      {"the row paused, then a refused resume",
       [&](Ctx& c) {
         EXPECT_FALSE(c.rows.Pause(ctx, c.store, c.row));
         EXPECT_EQ(static_cast<bool>(c.refused([&] { return c.rows.Resume(ctx, c.store, c.row); })),
                   !c.finished);
       },
       true},
      {"the row resolved", [&](Ctx& c) { EXPECT_FALSE(c.rows.Resolve(ctx, c.store, c.row)); },
       false, true, true},
      {"a refused resolve of the row",
       [&](Ctx& c) {
         // A row that has not failed is not resolved: nothing is written, so nothing is refused.
         EXPECT_EQ(
             static_cast<bool>(c.refused([&] { return c.rows.Resolve(ctx, c.store, c.row); })),
             c.failed);
       }},
      {"a refused resolve of every row",
       [&](Ctx& c) { EXPECT_TRUE(c.refused([&] { return c.rows.ResolveAll(ctx, c.store); })); }},
  };

  int n = 0;
  for (const Outcome& outcome : outcomes) {
    for (const Op& op : ops) {
      SCOPED_TRACE(outcome.name + ", " + op.name);
      const std::string folder = dir.Path(std::to_string(n++));
      ASSERT_FALSE(base::fs::MakeDirs(folder));
      auto made = dao::NewTransferTaskDao(folder, base::log::GetDefaultLogger(""));
      ASSERT_TRUE(made);
      dao::FileTransferTaskDao& store = **made;
      const std::string file = folder + "/task";
      RowStates rows(clock, &fiveTimesTwoTo, 20s);
      auto insert = [&](const std::string& name) {
        model::TransferTask t;
        t.LocalPath = folder + "/" + name;
        t.Action = model::ActionUpload;
        EXPECT_FALSE(store.InsertTransferTask(ctx, t));
        return t;
      };
      const model::TransferTask bystander = insert("other");
      dao::testing::Sqlite(file,
                           "UPDATE task SET state=3 WHERE task_id='" + bystander.TaskID + "';");
      const model::TransferTask row = insert("a");
      auto column = [&](const std::string& name) {
        return dao::testing::Sqlite(
            file, "SELECT " + name + " FROM task WHERE task_id='" + row.TaskID + "';");
      };

      testing::refuseWrites(file, refuse);
      dao::UpdateTaskOption processing;
      processing.SetState(model::TaskStateProcessing);
      processing.AddCondition("paused", int64_t{0});
      EXPECT_TRUE(rows.Write(ctx, store, row.TaskID, processing));
      EXPECT_TRUE(rows.Write(ctx, store, row.TaskID, outcome.write, outcome.dueIn));
      testing::takeWrites(file, refuse);

      Ctx c{rows,
            store,
            store.GetTransferTask(ctx, row.TaskID).value(),
            [&](const std::function<base::Error()>& f) {
              testing::refuseWrites(file, refuse);
              base::Error err = f();
              testing::takeWrites(file, refuse);
              return err;
            },
            outcome.write.State == model::TaskStateFail,
            outcome.write.State == model::TaskStaCompleted};
      op.run(c);
      rows.Flush(ctx, store);

      model::TransferTask listed = store.GetTransferTask(ctx, row.TaskID).value();
      model::TransferTask overlaid = listed;
      rows.Overlay(overlaid);
      const std::string stored = column("state") + " " + column("paused");
      const model::TaskState state = *outcome.write.State;
      if (state == model::TaskStaCompleted) {
        EXPECT_EQ(stored, "4 0");
        EXPECT_EQ(RowStates::KindOf(overlaid), RowKind::Finished);
        EXPECT_TRUE(rows.Due(listed));
        EXPECT_EQ(column("cloud_file_id"), "file-1");
      } else if (op.releases && (!op.resolves || state == model::TaskStateFail)) {
        EXPECT_EQ(stored, "0 0");
        EXPECT_EQ(RowStates::KindOf(overlaid), RowKind::Transfer);
        EXPECT_TRUE(rows.Due(listed));
      } else {
        EXPECT_EQ(stored, std::to_string(state) + (op.pauses ? " 1" : " 0"));
        EXPECT_EQ(RowStates::KindOf(overlaid),
                  state == model::TaskStateFail ? RowKind::Failed : RowKind::Transfer);
        EXPECT_FALSE(rows.Due(listed));
      }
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
