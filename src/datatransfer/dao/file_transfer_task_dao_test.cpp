/*
 * Drives the task store and the part store against a real database file in a temporary directory,
 * then checks the outcome twice: through the stores' own calls and by SQL run on the same file.
 * Both stores share one TransferDB, so parts written through one are seen by the other's lists and
 * deletes. Several tests plant a trigger that aborts a statement, to show that a half-done
 * operation is rolled back. Others ask for the totals first, because inserts and deletes keep
 * totals current only once they have been computed.
 */
#include "datatransfer/dao/file_transfer_task_dao.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "base/context/context.h"
#include "datatransfer/dao/dao_test_support.h"
#include "support/assertions.h"

namespace datatransfer::dao {
namespace {

using model::ActionDownload;
using model::ActionUpload;
using model::TaskState;
using model::Time;
using model::TransferTask;
using testing::Sqlite;

const base::Context ctx;

// The task store has to be opened before the part store: NewPartDao borrows its TransferDB, and
// the table of parts is made by NewTransferTaskDao. Each test gets its own directory, so CreateIDs
// start at 1 and row counts can be compared exactly.
class TaskDaoTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto dao = NewTransferTaskDao(Path("upload"), log_.logger);
    ASSERT_OK(dao);
    dao_ = std::move(*dao);
    parts_ = NewPartDao(dao_->Db(), log_.logger);
    // The store is given the directory "upload" and puts its database in the file "task" inside
    // it; the SQL helper needs the path of that file.
    file_ = Path("upload/task");
  }

  // The same name and action give the same task ID, which the tests use to provoke a clash or to
  // work out an ID again. TaskID itself stays empty here until an insert sets it. PullQuery strips
  // the seven characters of "/local/" to get the name back.
  static TransferTask Make(const std::string& name, model::TransferAction action = ActionUpload) {
    TransferTask t;
    t.Action = action;
    t.LocalPath = "/local/" + name;
    t.CloudFileID = "cloud-" + name;
    t.CloudParentFileID = "parent";
    return t;
  }

  // Part numbers start at 1, so the offset is the size of the parts before it: number 3 of size 10
  // starts at 20. That assumes parts of equal size.
  static model::PartPtr Part(const std::string& actionID, int64_t number, int64_t size,
                             const std::string& etag = "e") {
    auto p = std::make_shared<model::TransferPart>();
    p->ActionID = actionID;
    p->PartNumber = number;
    p->Size = size;
    p->Offset = (number - 1) * size;
    p->Etag = etag;
    p->Completed = true;
    return p;
  }

  // Takes a copy and returns it as the store filled it in. A caller that drops the result keeps a
  // record with an empty TaskID.
  TransferTask Insert(TransferTask t) {
    // An Error tests true when something failed, while a Result tests true when it holds a value.
    // Hence EXPECT_FALSE on writes and ASSERT_TRUE on lookups throughout these tests.
    EXPECT_FALSE(dao_->InsertTransferTask(ctx, t));
    return t;
  }

  // The column name is quoted so that one that is also an SQL keyword can be read. The value comes
  // back as text, which lets tests join two columns and compare them at once, as in "00".
  std::string Column(const std::string& taskID, const std::string& column) {
    return Sqlite(file_, "SELECT \"" + column + "\" FROM task WHERE task_id='" + taskID + "';");
  }

  std::unique_ptr<FileTransferTaskDao> dao_;
  std::unique_ptr<PartDao> parts_;
  std::string file_;
};

TEST_F(TaskDaoTest, InsertSetsIdentityAndRefusesTheSameTaskTwice) {
  // The first call computes the totals from the tables. Made while the table is empty, it forces
  // the later figures to come from the upkeep done by inserts; without it, the check below would
  // just count the rows.
  ASSERT_TRUE(dao_->GetStatistics(ctx, std::nullopt));
  TransferTask a = Make("a");
  a.Size = 5;
  const Time before = Time::Now();
  ASSERT_FALSE(dao_->InsertTransferTask(ctx, a));
  // `a` has Size 5 and the fresh record has none, yet the IDs agree: the size is not part of a
  // task's identity.
  EXPECT_EQ(a.TaskID, Make("a").GetTaskID());
  EXPECT_GE(a.CreateTime.instant, before.instant);
  EXPECT_EQ(a.CreateID, 1);

  TransferTask again = Make("a");
  again.Size = 5;
  // A stored task is not overwritten: the second insert is refused, and the refusal leaves one log
  // record.
  EXPECT_EQ(dao_->InsertTransferTask(ctx, again), ErrorTaskAlreadyExisted);
  EXPECT_EQ(log_.Matching("FailToInsertTransferTask").size(), 1u);

  TransferTask b = Insert(Make("b"));
  // The refused insert used up no number, so the next task gets 2.
  EXPECT_EQ(b.CreateID, 2);
  auto stats = dao_->GetStatistics(ctx, std::nullopt);
  ASSERT_TRUE(stats);
  // The figures are the number of tasks, the bytes of completed parts and the bytes of the tasks.
  // The refused insert added neither a task nor its 5 bytes.
  EXPECT_EQ(*stats, (StatisticInfo{2, 0, 5}));

  auto got = dao_->GetTransferTask(ctx, a.TaskID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->LocalPath, "/local/a");
  EXPECT_EQ(got->CreateTime, a.CreateTime);
  EXPECT_EQ(dao_->GetTransferTask(ctx, "nope").error(), ErrorTaskNotFound);
}

TEST_F(TaskDaoTest, ABatchInsertStoresEveryTaskButTheOnesAlreadyStored) {
  ASSERT_TRUE(dao_->GetStatistics(ctx, std::nullopt));
  Insert(Make("b"));
  std::vector<TransferTask> batch = {Make("a"), Make("b"), Make("c")};
  for (auto& t : batch) t.Size = 10;
  // The store writes IDs through these pointers, so `batch` must not grow or move while they are
  // in use. It is also why batch[2] can be read afterwards.
  std::vector<TransferTask*> raw = {&batch[0], &batch[1], &batch[2]};
  const auto results = dao_->InsertTransferTasks(ctx, raw);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(results[0]);
  EXPECT_EQ(results[1], ErrorTaskAlreadyExisted);
  EXPECT_FALSE(results[2]);
  // "b" took 1 before the batch, "a" took 2, and the clash in the middle took none, which leaves 3
  // for "c".
  EXPECT_EQ(batch[2].CreateID, 3);
  EXPECT_EQ(Sqlite(file_, "SELECT count(*) FROM task;"), "3");
  // The "b" stored earlier has no size, and the refused "b" with size 10 is not counted, so the
  // total is 10 + 10 = 20 over three rows.
  EXPECT_EQ(*dao_->GetStatistics(ctx, std::nullopt), (StatisticInfo{3, 0, 20}));
}

TEST_F(TaskDaoTest, PauseAllMarksLaterInsertsUntilResumeAll) {
  TransferTask down = Insert(Make("d", ActionDownload));
  TransferTask up = Insert(Make("u", ActionUpload));
  // The action limits which existing rows are paused, not the mark for later inserts: the upload
  // inserted next is stored paused although the pause was for downloads.
  ASSERT_FALSE(dao_->PauseAll(kDirectRowWrite, ctx, ActionDownload));
  EXPECT_EQ(Column(down.TaskID, "paused"), "1");
  EXPECT_EQ(Column(up.TaskID, "paused"), "0");

  TransferTask late = Insert(Make("late"));
  // The flag is set on the caller's record as well as on the row, so the two agree after the
  // insert.
  EXPECT_EQ(late.Paused, 1);
  EXPECT_EQ(Column(late.TaskID, "paused"), "1");

  // Every row is given the failed state first, to tell a resumed row, whose state goes back to 0,
  // from one the resume passed over.
  Sqlite(file_, "UPDATE task SET state=3;");
  ASSERT_FALSE(dao_->ResumeAll(kDirectRowWrite, ctx, std::nullopt));
  for (const auto& id : {down.TaskID, late.TaskID}) {
    EXPECT_EQ(Column(id, "paused") + Column(id, "state"), "00") << id;
  }
  EXPECT_EQ(Column(up.TaskID, "state"), "3");  // was not paused: left alone

  TransferTask after = Make("after");
  after.Paused = 0;
  EXPECT_EQ(Insert(after).Paused, 0);
}

// A pause of every row leaves the finished ones, stored Completed or named by the caller, to be
// recorded; a resume or resolve of every row tells the rows it wrote.
TEST_F(TaskDaoTest, WritesOfEveryRowLeaveFinishedRowsAndTellTheRowsTheyWrote) {
  TransferTask plain = Insert(Make("plain"));
  TransferTask stored = Insert(Make("stored"));
  TransferTask held = Insert(Make("held"));
  TransferTask failed = Insert(Make("failed"));
  TransferTask down = Insert(Make("down", ActionDownload));
  Sqlite(file_, "UPDATE task SET state=4 WHERE task_id='" + stored.TaskID +
                    "'; UPDATE task SET state=3 WHERE task_id='" + failed.TaskID + "';");
  // The second name is not an ID but text with quotes and SQL in it. The column reads that follow
  // would fail if it had been run as part of the statement, so names must reach the database as
  // values.
  const std::vector<std::string> finished = {held.TaskID, "\"'); DROP TABLE task; --"};
  ASSERT_FALSE(dao_->PauseAll(kDirectRowWrite, ctx, ActionUpload, finished));
  std::string paused;
  for (const auto& t : {plain, stored, held, failed, down}) paused += Column(t.TaskID, "paused");
  // The digits follow the loop: plain is paused, stored is skipped for its state 4, held for being
  // named, failed is paused since a failed row is not finished, and down is skipped as the other
  // direction.
  EXPECT_EQ(paused, "10010");

  std::vector<std::string> resumed;
  ASSERT_FALSE(dao_->ResumeAll(kDirectRowWrite, ctx, std::nullopt, &resumed));
  // Both lists are sorted because the order in which the IDs are returned is not part of what is
  // checked.
  std::sort(resumed.begin(), resumed.end());
  std::vector<std::string> want = {plain.TaskID, failed.TaskID};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(resumed, want);
  EXPECT_EQ(Column(failed.TaskID, "state"), "0");  // resumed anew, as on a single resume

  // The earlier resume already took `failed` back to state 0, so `down` is now the one failed row
  // and the one ID to be told. The row in state 4 must come through untouched.
  Sqlite(file_, "UPDATE task SET state=3 WHERE task_id='" + down.TaskID + "';");
  std::vector<std::string> resolved;
  ASSERT_FALSE(dao_->ResolveAllFailedTask(kDirectRowWrite, ctx, &resolved));
  EXPECT_EQ(resolved, std::vector<std::string>{down.TaskID});
  EXPECT_EQ(Column(stored.TaskID, "state"), "4");
}

// Held writes go in their order in one transaction, each where the row meets its own
// conditions as the writes before left it; a refusal of any leaves the row as it was.
TEST_F(TaskDaoTest, WritesInOrderEachKeepTheirOwnConditions) {
  TransferTask t = Insert(Make("a"));
  UpdateTaskOption processing;
  processing.SetState(model::TaskStateProcessing);
  processing.AddCondition("paused", 0);
  UpdateTaskOption pause;
  pause.SetIsPaused(true);
  UpdateTaskOption created = processing;
  created.SetFileID("file-2");
  UpdateTaskOption retry;
  retry.SetState(model::TaskStateRetry);
  retry.SetRetryReason("net");

  // Traced on a new row: the first write finds paused 0 and sets state 2; the second sets paused
  // 1; the third needs paused 0 and is skipped, so the file ID stays "cloud-a"; the fourth has no
  // condition and sets state 5. A skipped write does not stop those after it.
  const std::vector<UpdateTaskOption> writes = {processing, pause, created, retry};
  auto done = dao_->UpdateTaskInOrder(kDirectRowWrite, ctx, t.TaskID, writes);
  ASSERT_OK(done);
  EXPECT_EQ(*done, (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(Sqlite(file_, "SELECT state,paused,cloud_file_id,retry_reason FROM task;"),
            "5|1|cloud-a|net");

  // The trigger fires on updates that name retry_reason, so the first two writes below get past it
  // and the failure comes late in the transaction. The plain reset of paused and state is not
  // affected.
  Sqlite(file_,
         "CREATE TRIGGER refuse BEFORE UPDATE OF retry_reason ON task BEGIN SELECT "
         "RAISE(ABORT, 'database or disk is full'); END;");
  const std::vector<UpdateTaskOption> refused = {pause, processing, retry};
  Sqlite(file_, "UPDATE task SET paused=0, state=0;");
  EXPECT_FALSE(dao_->UpdateTaskInOrder(kDirectRowWrite, ctx, t.TaskID, refused));
  // The pause had gone through before the last write was refused; paused is 0 again because the
  // whole transaction was undone.
  EXPECT_EQ(Sqlite(file_, "SELECT state,paused FROM task;"), "0|0");
  // The trigger is still in place, but it fires per row, and no row has this ID: the answer is the
  // missing task, not the trigger's error.
  EXPECT_EQ(dao_->UpdateTaskInOrder(kDirectRowWrite, ctx, "no-such-task", writes).error(),
            ErrorTaskNotFound);
}

TEST_F(TaskDaoTest, PullQuery) {
  // Past and future lie 1000 seconds to either side. The last number is the zone's offset in
  // seconds, here eight hours east.
  const Time now{{1'700'000'000, 0}, 8 * 3600};
  const Time past{{1'699'999'000, 0}, 8 * 3600};
  const Time future{{1'700'001'000, 0}, 8 * 3600};
  struct Row {
    std::string name;
    model::TransferAction action;
    TaskState state;
    int64_t paused;
    Time retry;
  };
  // Rows are inserted in this order and get rising CreateIDs, so ordering by create_id gives the
  // order of this table. Each row that a pull must pass over differs from a matching one in one
  // respect, so a filter that stops working shows up by name.
  const Row rows[] = {
      {"w1", ActionUpload, model::TaskStateNew, 0, Time{}},  // never retried: zero time
      {"w2", ActionUpload, model::TaskStateNew, 0, past},
      {"w3", ActionUpload, model::TaskStateNew, 1, past},    // paused
      {"w4", ActionUpload, model::TaskStateNew, 0, future},  // not due yet
      {"w5", ActionDownload, model::TaskStateNew, 0, past},  // other direction
      {"r1", ActionUpload, model::TaskStateRetry, 0, past},
      {"w6", ActionUpload, model::TaskStateNew, 0, now},  // due exactly now: not before
      {"w7", ActionUpload, model::TaskStateNew, 0, past},
      {"f1", ActionUpload, model::TaskStateFail, 0, past},
  };
  for (const auto& r : rows) {
    TransferTask t = Make(r.name, r.action);
    t.State = r.state;
    t.Paused = r.paused;
    t.NextRetryTime = r.retry;
    Insert(t);
  }
  // Builds the query for due tasks of one state: uploads, not paused, with a retry time strictly
  // before `now`, oldest first.
  auto pull = [&](TaskState state) {
    ListTaskOption o;
    o.SetState(state);
    o.SetAction(ActionUpload);
    o.SetPaused(false);
    o.SetNextRetryTime(now);
    o.SetOrderBy("create_id asc");
    o.Limit = 50;
    return o;
  };
  struct Case {
    std::string name;
    ListTaskOption option;
    std::vector<std::string> want;  // local names in order
  };
  std::vector<Case> cases;
  // w1 matches because its zero time lies before `now`; w6 does not, because its time equals
  // `now`.
  cases.push_back({"waiting pull", pull(model::TaskStateNew), {"w1", "w2", "w7"}});
  cases.push_back({"retry pull", pull(model::TaskStateRetry), {"r1"}});
  // No row is in this state: an empty list is a success, not ErrorTaskNotFound.
  cases.push_back({"processing pull", pull(model::TaskStateProcessing), {}});
  {
    auto o = pull(model::TaskStateNew);
    o.Limit = 2;
    cases.push_back({"limit", o, {"w1", "w2"}});
    // The offset counts rows that passed the filters, not rows of the table: after w1 and w2 the
    // next match is w7.
    o.Offset = 2;
    cases.push_back({"next page", o, {"w7"}});
    o.Offset = -3;
    cases.push_back({"negative offset skips nothing", o, {"w1", "w2"}});
  }
  {
    ListTaskOption o;
    o.SetOrderBy("create_id desc");
    // Newest first, the rows are f1, w7, w6, r1, w5, w4, w3, w2, w1; skipping six leaves the last
    // three. SQLite accepts OFFSET only after a LIMIT, so an offset given alone needs care in the
    // statement.
    o.Offset = 6;
    cases.push_back({"offset without limit", o, {"w3", "w2", "w1"}});
    o.Offset = 0;
    o.SetState(model::TaskStateNew);
    o.SetPaused(true);
    cases.push_back({"paused filter", o, {"w3"}});
  }
  {
    ListTaskOption o;
    o.SetAction(ActionDownload);
    cases.push_back({"action only", o, {"w5"}});
  }
  for (const auto& c : cases) {
    auto got = dao_->ListTransferTask(ctx, c.option);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    std::vector<std::string> names;
    for (const auto& t : *got) names.push_back(t.LocalPath.substr(7));
    EXPECT_EQ(names, c.want) << c.name;
  }
  // An option with nothing set filters nothing and needs no ordering, unlike an ordering set to an
  // empty string, which is refused.
  ListTaskOption all;
  auto every = dao_->ListTransferTask(ctx, all);
  ASSERT_TRUE(every);
  EXPECT_EQ(every->size(), std::size(rows));
}

TEST_F(TaskDaoTest, ListLoadsPartsOfEveryTaskInPartOrder) {
  // More tasks than one batch of the part loader.
  for (int i = 0; i < 60; ++i) {
    TransferTask t = Make("t" + std::to_string(i));
    // Tasks 0, 7, 14 and so on to 56 get no ActionID, nine in all, so tasks without parts are
    // mixed in among those that have them.
    t.ActionID = i % 7 == 0 ? "" : "act" + std::to_string(i);
    Insert(t);
    if (!t.ActionID.empty()) {
      // Inserted out of order, so that ascending part numbers in the result must come from the
      // query and not from the order of storing.
      for (int64_t n : {3, 1, 2}) ASSERT_TRUE(parts_->InsertPart(ctx, Part(t.ActionID, n, i)));
    }
  }
  auto got = dao_->ListTransferTask(ctx, ListTaskOption{});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 60u);
  for (const auto& t : *got) {
    if (t.ActionID.empty()) {
      EXPECT_TRUE(t.CompletedPartList.empty()) << t.LocalPath;
      continue;
    }
    ASSERT_EQ(t.CompletedPartList.size(), 3u) << t.LocalPath;
    for (int64_t n = 1; n <= 3; ++n) {
      EXPECT_EQ(t.CompletedPartList[n - 1]->PartNumber, n);
      EXPECT_EQ(t.CompletedPartList[n - 1]->ActionID, t.ActionID);
    }
  }
}

TEST_F(TaskDaoTest, OrderingAndConditionKeysAreWhitelisted) {
  Insert(Make("a"));
  struct Case {
    std::string orderBy;
    bool ok;
  };
  // An ordering must match exactly: a known column, alone or followed by one space and a
  // lower-case direction. Upper case, a doubled space, a second column or an expression is refused
  // before it can become part of the statement, since a column name cannot be bound as a
  // parameter.
  const Case cases[] = {
      {"create_id", true},        {"create_id asc", true},
      {"size desc", true},        {"group desc", true},  // a keyword as a column name, quoted
      {"create_id ASC", false},   {"create_id  asc", false},
      {"size asc, state", false}, {"size desc limit 1", false},
      {"nosuch", false},          {"create_id; DROP TABLE task", false},
      {"(SELECT 1)", false},      {"", false},
  };
  for (const auto& c : cases) {
    ListTaskOption o;
    o.SetOrderBy(c.orderBy);
    auto got = dao_->ListTransferTask(ctx, o);
    EXPECT_EQ(got.has_value(), c.ok) << c.orderBy;
    if (!c.ok) {
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidOrderBy)) << c.orderBy;
    }
  }
  EXPECT_EQ(Sqlite(file_, "SELECT count(*) FROM task;"), "1");

  const std::string id = Make("a").GetTaskID();
  // Condition keys are held to the bare column name. Even a real column is refused when it arrives
  // already quoted.
  for (const char* key : {"nosuch", "paused = 0 OR 1", "\"paused\""}) {
    UpdateTaskOption u;
    u.SetState(model::TaskStateFail);
    u.AddCondition(key, 0);
    base::Error err = dao_->UpdateTask(kDirectRowWrite, ctx, id, u);
    EXPECT_TRUE(base::Is(err, ErrUnknownColumn)) << key << ": " << err.Text();
  }
  // An unknown column refuses the whole update: the state given in the same option was not
  // written.
  EXPECT_EQ(Column(id, "state"), "0");
}

TEST_F(TaskDaoTest, UpdateTaskConditionsAndWhatItWrites) {
  TransferTask t = Insert(Make("a"));
  TransferTask paused = Make("p");
  paused.Paused = 1;
  paused = Insert(paused);

  UpdateTaskOption processing;
  processing.SetState(model::TaskStateProcessing);
  processing.AddCondition("paused", 0);
  // A condition that is not met gives the same error as a missing row, so a caller cannot tell the
  // two apart from the error alone.
  EXPECT_EQ(dao_->UpdateTask(kDirectRowWrite, ctx, paused.TaskID, processing), ErrorTaskNotFound);
  EXPECT_EQ(Column(paused.TaskID, "state"), "0");
  EXPECT_FALSE(dao_->UpdateTask(kDirectRowWrite, ctx, t.TaskID, processing));
  EXPECT_EQ(Column(t.TaskID, "state"), "2");

  UpdateTaskOption nothing;
  EXPECT_EQ(dao_->UpdateTask(kDirectRowWrite, ctx, t.TaskID, nothing), ErrorTaskNotFound);
  // The error and the file name are carried by the option but have no effect on the row. With
  // nothing else set, the update counts as empty and reports ErrorTaskNotFound although the task
  // exists.
  UpdateTaskOption unwritten;
  unwritten.SetError("boom");
  unwritten.FileName = "x";
  EXPECT_EQ(dao_->UpdateTask(kDirectRowWrite, ctx, t.TaskID, unwritten), ErrorTaskNotFound);
  UpdateTaskOption any;
  any.SetState(model::TaskStateFail);
  EXPECT_EQ(dao_->UpdateTask(kDirectRowWrite, ctx, "no-such-task", any), ErrorTaskNotFound);
  // Updates that find no row to change are an expected outcome, so none of the calls above leaves
  // a failure in the log.
  EXPECT_TRUE(log_.Matching("FailToUpdateTask").empty());

  UpdateTaskOption all;
  all.SetState(model::TaskStateRetry);
  all.SetRetriedCount(2);
  all.SetNextRetryTime(Time{{1661909400, 0}, 8 * 3600});
  all.SetFileID("file-9");
  all.SetIsPaused(true);
  all.SetActionID("upload-9");
  all.SetRetryReason("net");
  all.SetTaskType(model::TaskTypeBigFile);
  all.SetFailReason("quota");
  // The update both tests and sets next_retry_time. The condition is held against the stored
  // value, still the zero time, and not against the new one.
  all.AddCondition("next_retry_time", Time{});
  all.AddCondition("local_path", "/local/a");
  ASSERT_FALSE(dao_->UpdateTask(kDirectRowWrite, ctx, t.TaskID, all));
  EXPECT_EQ(Sqlite(file_,
                   "SELECT state,retried_count,next_retry_time,cloud_file_id,paused,action_id,"
                   "retry_reason,task_type,fail_reason FROM task WHERE task_id='" +
                       t.TaskID + "';"),
            "5|2|2022-08-31 09:30:00+08:00|file-9|1|upload-9|net|2|quota");

  // Pause, resume and resolve go by the record's TaskID as it is.
  ASSERT_FALSE(dao_->ResumeTask(kDirectRowWrite, ctx, t));
  // The row was paused in state 5; a resume clears the flag and sends it back to waiting as well.
  EXPECT_EQ(Column(t.TaskID, "paused") + Column(t.TaskID, "state"), "00");
  ASSERT_FALSE(dao_->PauseTask(kDirectRowWrite, ctx, t));
  EXPECT_EQ(Column(t.TaskID, "paused"), "1");
  TransferTask unsaved = Make("a");
  EXPECT_EQ(dao_->PauseTask(kDirectRowWrite, ctx, unsaved),
            ErrorTaskNotFound);  // TaskID empty, not recomputed
  EXPECT_EQ(Sqlite(file_, "PRAGMA busy_timeout=5000; UPDATE task SET state=3 WHERE task_id='" +
                              t.TaskID + "';"),
            "5000");
  t.State = model::TaskStateFail;
  ASSERT_FALSE(dao_->ResolveFailedTask(kDirectRowWrite, ctx, t));
  // A resolve changes the caller's record along with the row, so no second read is needed to see
  // the new state.
  EXPECT_EQ(t.State, model::TaskStateNew);
  EXPECT_EQ(Column(t.TaskID, "retried_count") + Column(t.TaskID, "state"), "00");
}

// A resume is for a paused row and a resolve for a failed one: any other row keeps its state,
// its retries and its flag, and the call goes through; only a row that is not there is an error.
TEST_F(TaskDaoTest, AResumeOrResolveChangesOnlyTheRowsItIsFor) {
  struct Case {
    std::string name;
    int state;
    int paused;
    bool resume;       // else a resolve
    std::string left;  // state, paused and retried count after the call
  };
  // Each row starts with retried count 2. A resume keeps that count and a resolve sets it to 0,
  // but only on a failed row. The finished paused row is the mixed case: its flag is cleared, so
  // it is no longer held up, while state 4 stays.
  const std::vector<Case> cases = {
      {"a paused row resumed", 2, 1, true, "0|0|2"},
      {"a running row resumed", 2, 0, true, "2|0|2"},
      {"a finished paused row resumed", 4, 1, true, "4|0|2"},
      {"a failed row resolved", 3, 0, false, "0|0|0"},
      {"a running row resolved", 2, 0, false, "2|0|2"},
      {"a row waiting its retry resolved", 5, 0, false, "5|0|2"},
      {"a finished row resolved", 4, 0, false, "4|0|2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own name and so its own ID; the rows of earlier cases are
    // still in the table.
    TransferTask t = Insert(Make("rr" + std::to_string(n++)));
    EXPECT_EQ(Sqlite(file_, fmt::format("PRAGMA busy_timeout=5000; UPDATE task SET state={},"
                                        "paused={},retried_count=2 WHERE task_id='{}';",
                                        c.state, c.paused, t.TaskID)),
              "5000");
    t.State = static_cast<model::TaskState>(c.state);
    EXPECT_FALSE(c.resume ? dao_->ResumeTask(kDirectRowWrite, ctx, t)
                          : dao_->ResolveFailedTask(kDirectRowWrite, ctx, t));
    EXPECT_EQ(Sqlite(file_, "SELECT state,paused,retried_count FROM task WHERE task_id='" +
                                t.TaskID + "';"),
              c.left);
  }
  TransferTask gone = Make("gone");
  // The ID is filled in by hand so that the error comes from a row that does not exist, not from
  // an empty ID.
  gone.TaskID = "no-such-task";
  EXPECT_EQ(dao_->ResumeTask(kDirectRowWrite, ctx, gone), ErrorTaskNotFound);
  EXPECT_EQ(dao_->ResolveFailedTask(kDirectRowWrite, ctx, gone), ErrorTaskNotFound);
}

// A download that takes a changed record of its cloud file stores it whole, and the totals
// count the file's new size from then on (also once its row goes).
TEST_F(TaskDaoTest, ANewCloudFileRecordIsStoredWholeAndCountedInTheTotals) {
  TransferTask t = Make("d", ActionDownload);
  t.Size = t.CloudFileSize = 10;
  t.PartSize = 4;
  t.LocalSha1 = "listed";
  t = Insert(t);
  ASSERT_EQ(*dao_->GetStatistics(ctx, std::nullopt), (StatisticInfo{1, 0, 10}));
  UpdateTaskOption record;
  // The one size goes to both size columns. The empty local hash and the part size 0 replace
  // "listed" and 4: empty values are written, not skipped, so nothing of the old record is left.
  record.SetCloudFile({25, "123", "ABC", "", "rev-2", 0});
  ASSERT_FALSE(dao_->UpdateTask(kDirectRowWrite, ctx, t.TaskID, record));
  EXPECT_EQ(Sqlite(file_,
                   "SELECT size,cloud_file_size,cloud_crc64,cloud_sha1,local_sha1,"
                   "cloud_revision_id,part_size FROM task WHERE task_id='" +
                       t.TaskID + "';"),
            "25|25|123|ABC||rev-2|0");
  // The total moves from 10 to 25 by the update alone; the number of tasks stays at 1.
  EXPECT_EQ(*dao_->GetStatistics(ctx, std::nullopt), (StatisticInfo{1, 0, 25}));
  // The update went to the row, not to `t`, which still said 10. It is brought in line with the
  // row before the delete, after which the totals must be back at exactly zero.
  t.Size = 25;
  ASSERT_FALSE(dao_->DeleteTransferTask(ctx, t));
  EXPECT_EQ(*dao_->GetStatistics(ctx, std::nullopt), (StatisticInfo{0, 0, 0}));
}

// An upload child taken as its local entry is now stores the entry's size and modification
// time, and the totals count the new size from then on.
TEST_F(TaskDaoTest, ALocalFileTakenAsItIsNowIsStoredAndCountedInTheTotals) {
  TransferTask t = Insert(Make("u"));
  ASSERT_EQ(*dao_->GetStatistics(ctx, std::nullopt), (StatisticInfo{1, 0, 0}));
  UpdateTaskOption entry;
  // 3 * 1024 * 1024 is 3145728 bytes. The time carries 5 nanoseconds, to show that the stored text
  // keeps the fraction down to its last digit.
  entry.SetLocalFile({3 * 1024 * 1024, 0, Time{{1661909400, 5}, 0}});
  ASSERT_FALSE(dao_->UpdateTask(kDirectRowWrite, ctx, t.TaskID, entry));
  // Unlike a new cloud record, a local entry changes just the task's size; the cloud file's size
  // stays 0.
  EXPECT_EQ(Sqlite(file_, "SELECT size,cloud_file_size,local_modify_at FROM task WHERE task_id='" +
                              t.TaskID + "';"),
            "3145728|0|2022-08-31 01:30:00.000000005+00:00");
  EXPECT_EQ(*dao_->GetStatistics(ctx, std::nullopt), (StatisticInfo{1, 0, 3 * 1024 * 1024}));
  auto got = dao_->GetTransferTask(ctx, t.TaskID);
  ASSERT_TRUE(got);
  TransferTask applied = t;
  // ApplyUpdate repeats on a record in memory what the store writes on the row. The two are
  // separate code paths, so a field added to one has to be added to the other, or these
  // comparisons drift apart.
  ApplyUpdate(entry, applied);
  EXPECT_EQ(got->Size, applied.Size);
  EXPECT_EQ(got->LocalModifyAt, applied.LocalModifyAt);
}

TEST_F(TaskDaoTest, ResolveAllTouchesFailedRowsOnly) {
  TransferTask failed = Insert(Make("f"));
  TransferTask retry = Insert(Make("r"));
  Sqlite(file_, "UPDATE task SET state=3, retried_count=3 WHERE task_id='" + failed.TaskID +
                    "'; UPDATE task SET state=5, retried_count=1 WHERE task_id='" + retry.TaskID +
                    "';");
  ASSERT_FALSE(dao_->ResolveAllFailedTask(kDirectRowWrite, ctx));
  EXPECT_EQ(Column(failed.TaskID, "state") + Column(failed.TaskID, "retried_count"), "00");
  // A row in state 5 is still waiting for its own retry; its count of 1 must survive, or it would
  // get more attempts than it is due.
  EXPECT_EQ(Column(retry.TaskID, "state") + Column(retry.TaskID, "retried_count"), "51");
}

TEST_F(TaskDaoTest, StatisticsCountEachTaskOnce) {
  auto empty = dao_->GetStatistics(ctx, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (StatisticInfo{0, 0, 0}));

  // Computed from the tables on a fresh store.
  auto reopened = [&](std::optional<model::TransferAction> action) {
    auto dao = NewTransferTaskDao(Path("upload"), log_.logger);
    EXPECT_TRUE(dao);
    return (*dao)->GetStatistics(ctx, action);
  };
  TransferTask t = Make("a");
  t.Size = 100;
  t.ActionID = "act";
  Insert(t);
  for (int64_t n = 1; n <= 3; ++n) ASSERT_TRUE(parts_->InsertPart(ctx, Part("act", n, 10)));
  TransferTask d = Make("d", ActionDownload);
  d.Size = 7;
  Insert(d);
  struct Case {
    std::optional<model::TransferAction> action;
    StatisticInfo want;
  };
  // The middle figure comes from the three parts of 10 bytes, which belong to the upload through
  // its ActionID; the download has no parts and adds 0.
  const Case cases[] = {
      {ActionUpload, {1, 30, 100}},
      {ActionDownload, {1, 0, 7}},
      {std::nullopt, {2, 30, 107}},
  };
  for (const auto& c : cases) {
    auto got = reopened(c.action);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << (c.action ? int(*c.action) : 0);
  }

  // Kept current by inserts and deletes, not by parts.
  auto dao = NewTransferTaskDao(Path("upload"), log_.logger);
  ASSERT_TRUE(dao);
  ASSERT_TRUE((*dao)->GetStatistics(ctx, std::nullopt));
  TransferTask e = Make("e");
  e.Size = 50;
  ASSERT_FALSE((*dao)->InsertTransferTask(ctx, e));
  // The action is ignored now that the totals exist: asked for downloads, the store still gives
  // the figures of both directions, 107 + 50 = 157 over three tasks.
  EXPECT_EQ(*(*dao)->GetStatistics(ctx, ActionDownload), (StatisticInfo{3, 30, 157}));
  // `t` never received a TaskID, since Insert's result was dropped. The delete still finds the
  // row, so it works out the ID from the key fields, which pause and resume do not do.
  ASSERT_FALSE((*dao)->DeleteTransferTask(ctx, t));
  // 157 - 100 leaves 57. The parts of "act" go with the task, but the middle figure stays 30, as
  // it is not adjusted here.
  EXPECT_EQ(*(*dao)->GetStatistics(ctx, std::nullopt), (StatisticInfo{2, 30, 57}));
  TransferTask ghost = Make("ghost");
  ghost.Size = 1000;
  ASSERT_FALSE((*dao)->DeleteTransferTask(ctx, ghost));  // not stored: no error, no change
  EXPECT_EQ(*(*dao)->GetStatistics(ctx, std::nullopt), (StatisticInfo{2, 30, 57}));
  ASSERT_FALSE((*dao)->DeleteAll(kDirectRowWrite, ctx));
  EXPECT_EQ(*(*dao)->GetStatistics(ctx, std::nullopt), (StatisticInfo{0, 0, 0}));
  EXPECT_EQ(Sqlite(file_, "SELECT (SELECT count(*) FROM task)||'/'||(SELECT count(*) FROM part);"),
            "0/0");
}

TEST_F(TaskDaoTest, DeleteTakesThePartsOfItsActionTogether) {
  TransferTask withParts = Make("a");
  withParts.ActionID = "act";
  Insert(withParts);
  TransferTask bare = Insert(Make("b"));
  ASSERT_TRUE(parts_->InsertPart(ctx, Part("act", 1, 10)));
  // A task without an ActionID must not be matched with parts stored under an empty one, or
  // deleting it would take parts that are not its own.
  ASSERT_TRUE(parts_->InsertPart(ctx, Part("", 1, 10)));  // not the bare task's: ActionID empty

  ASSERT_FALSE(dao_->DeleteTransferTask(ctx, bare));
  EXPECT_EQ(Sqlite(file_, "SELECT count(*) FROM part;"), "2");

  // When the task's delete fails, its parts stay too.
  Sqlite(file_,
         "CREATE TRIGGER no_task_delete BEFORE DELETE ON task BEGIN SELECT RAISE(ABORT, 'held'); "
         "END;");
  base::Error err = dao_->DeleteTransferTask(ctx, withParts);
  EXPECT_NE(err.Text().find("held"), std::string::npos) << err.Text();
  // The part is still there after the refused delete, so both deletes belong to one transaction.
  // The same call succeeds once the trigger is dropped.
  EXPECT_EQ(Sqlite(file_, "SELECT count(*) FROM part WHERE action_id='act';"), "1");
  Sqlite(file_, "DROP TRIGGER no_task_delete;");
  ASSERT_FALSE(dao_->DeleteTransferTask(ctx, withParts));
  EXPECT_EQ(Sqlite(file_, "SELECT count(*) FROM part WHERE action_id='act';"), "0");
  EXPECT_EQ(Sqlite(file_, "SELECT count(*) FROM task;"), "0");
}

// A delete of everything tells which rows it took, so that what their transfers left on the
// disk can go too; a delete that fails took none.
// With each row's local root: the folder the user chose, a child's own folder in a row that
// predates it, none for a single file; and its fail reason, which tells a child its folder
// scan refused.
TEST_F(TaskDaoTest, DeleteAllTellsTheRowsItDeleted) {
  TransferTask a = Insert(Make("a"));
  TransferTask b = Make("b", ActionDownload);
  b.ParentTaskID = "top";
  b.LocalRootPath = "/chosen";
  b = Insert(b);
  TransferTask c = Make("c", ActionDownload);
  c.ParentTaskID = "top";
  c.FailReason = "CloudFileNameTaken: the name is taken";
  c = Insert(c);
  Sqlite(file_,
         "CREATE TRIGGER no_task_delete BEFORE DELETE ON task BEGIN SELECT RAISE(ABORT, 'held'); "
         "END;");
  std::vector<DeletedTask> removed;
  EXPECT_TRUE(dao_->DeleteAll(kDirectRowWrite, ctx, &removed));
  // The list is filled only by a delete that went through; a caller that cleans up files from it
  // would otherwise remove those of tasks that still exist.
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(Sqlite(file_, "SELECT count(*) FROM task;"), "3");
  Sqlite(file_, "DROP TRIGGER no_task_delete;");

  ASSERT_FALSE(dao_->DeleteAll(kDirectRowWrite, ctx, &removed));
  using Told = std::tuple<std::string, std::string, std::string>;
  // Keyed by ID because the order of the deleted rows is not fixed.
  std::map<std::string, Told> got;
  for (const DeletedTask& d : removed) got[d.TaskID] = {d.LocalPath, d.LocalRoot, d.FailReason};
  // `a` has no parent and gets no root; `b` gives the root stored on it; `c` has a parent but no
  // stored root, so the folder of its own path, "/local", stands in.
  EXPECT_EQ(got, (std::map<std::string, Told>{
                     {a.TaskID, {"/local/a", "", ""}},
                     {b.TaskID, {"/local/b", "/chosen", ""}},
                     {c.TaskID, {"/local/c", "/local", "CloudFileNameTaken: the name is taken"}}}));
  EXPECT_EQ(Sqlite(file_, "SELECT count(*) FROM task;"), "0");
}

TEST_F(TaskDaoTest, InsertStoresTheCompletedPartsInTheSameUnit) {
  ASSERT_TRUE(parts_->InsertPart(ctx, Part("act", 1, 10, "stored-before")));
  TransferTask t = Make("a");
  t.ActionID = "act";
  // Both parts end up under the task's ActionID "act", whatever ActionID they carry themselves.
  // Number 1 is already stored there and keeps "stored-before"; number 2 is new and is added.
  t.CompletedPartList = {Part("other", 1, 10, "new"), Part("", 2, 10, "two")};
  Insert(t);
  EXPECT_EQ(Sqlite(file_,
                   "SELECT group_concat(part_number||etag, ',') FROM (SELECT * FROM part "
                   "WHERE action_id='act' ORDER BY part_number);"),
            "1stored-before,2two");

  // A part that cannot be stored takes the task with it.
  Sqlite(file_,
         "CREATE TRIGGER no_part BEFORE INSERT ON part BEGIN SELECT RAISE(ABORT, 'no part'); END;");
  TransferTask b = Make("b");
  b.ActionID = "act-b";
  b.CompletedPartList = {Part("", 1, 10)};
  EXPECT_TRUE(dao_->InsertTransferTask(ctx, b));
  // The task's row must not outlive the failure of its parts, or the task would be stored without
  // the progress it was handed over with.
  EXPECT_EQ(Sqlite(file_, "SELECT count(*) FROM task WHERE action_id='act-b';"), "0");
}

TEST_F(TaskDaoTest, PartStore) {
  ASSERT_TRUE(parts_->InsertPart(ctx, Part("act", 2, 10, "old")));
  // Stored directly, a part replaces the one with the same number, the opposite of parts that come
  // along with a task's insert.
  auto replaced = parts_->InsertPart(ctx, Part("act", 2, 20, "new"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ((*replaced)->Etag, "new");
  ASSERT_TRUE(parts_->InsertPart(ctx, Part("act", 1, 10)));
  auto listed = parts_->ListPart(ctx, "act");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]->PartNumber, 1);
  EXPECT_EQ((*listed)[1]->Etag, "new");
  EXPECT_EQ((*listed)[1]->Size, 20);
  EXPECT_TRUE((*listed)[1]->Completed);
  // The part is found by ActionID and number; the size of 0 differs from the stored 10 and does
  // not matter.
  ASSERT_TRUE(parts_->DeletePart(ctx, Part("act", 1, 0)));
  EXPECT_EQ(parts_->ListPart(ctx, "act")->size(), 1u);
  // An action without parts gives an empty list, not an error.
  EXPECT_TRUE(parts_->ListPart(ctx, "none")->empty());

  // A failure that is not a key clash reaches the caller and the log.
  Sqlite(file_,
         "CREATE TRIGGER no_part BEFORE INSERT ON part BEGIN SELECT RAISE(ABORT, 'disk says no'); "
         "END;");
  auto failed = parts_->InsertPart(ctx, Part("act", 9, 10));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("disk says no"), std::string::npos);
  const auto records = log_.Matching("FailToInsertPart");
  // One record in all: the inserts that succeeded earlier, the replacing one included, logged no
  // failure. The record names the part by number and action, so the log alone tells which part was
  // lost.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find(R"("PartNumber":9)"), std::string::npos) << records[0];
  EXPECT_NE(records[0].find(R"("actionID":"act")"), std::string::npos) << records[0];
}

}  // namespace
}  // namespace datatransfer::dao
