// The database files as other tools see them: schema, settings, permissions, migration of an
// older file and rows written by hand.
#include "datatransfer/dao/transfer_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "base/context/context.h"
#include "base/log/log.h"
#include "datatransfer/dao/dao_test_support.h"
#include "datatransfer/dao/file_transfer_task_dao.h"
#include "datatransfer/dao/history_dao.h"
#include "datatransfer/dao/scan_task_dao.h"
#include "datatransfer/dao/sqlite.h"
#include "datatransfer/dao/store_util.h"
#include "datatransfer/dao/time_text.h"
#include "support/assertions.h"

namespace datatransfer::dao {
namespace {

using testing::Sqlite;
using testing::TempDirTest;

// Masks off the file type bits so that the result compares directly with 0600 or 0700. If stat
// fails, the zeroed struct makes the result 0, so the caller's comparison fails as well as the
// check here.
int modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class TransferDBTest : public TempDirTest {};

// Reads the files with plain SQL beside the stores, so a change in column names, order, types or
// keys shows up here even if the stores could still read their own rows.
TEST_F(TransferDBTest, SchemaAsTheShellSeesIt) {
  const std::string dir = Path("data/dom/user/upload");
  auto dao = NewTransferTaskDao(dir, log_.logger);
  ASSERT_OK(dao);
  const std::string file = dir + "/task";
  EXPECT_EQ((*dao)->Db()->DBPath, file);

  EXPECT_EQ(Sqlite(file, "PRAGMA journal_mode;"), "wal");
  const std::string schema = Sqlite(file, ".schema");
  // The text must match to the letter, quotes and commas included. This search ends at "is_dir"
  // and the next one starts at "cloud_crc64", so a change to the columns between them would not be
  // noticed here.
  EXPECT_NE(
      schema.find(R"(CREATE TABLE IF NOT EXISTS "task" ("task_id" text,"parent_task_id" text,)"
                  R"("local_path" text,"action" integer,"action_id" text,"create_time" datetime,)"
                  R"("create_id" integer,"mount_point" text,"ino" integer,"size" integer,)"
                  R"("local_modify_at" datetime,"is_dir" numeric,)"),
      std::string::npos)
      << schema;
  EXPECT_NE(schema.find(R"("cloud_crc64" text,"cloud_file_created" numeric,"local_root_path" text,)"
                        R"("renamed_path" text,"rapid_upload" numeric,"unrecorded_create" numeric,)"
                        R"("local_change_at" datetime,"local_device" integer,)"
                        R"("local_inode" integer,PRIMARY KEY ("task_id")))"),
            std::string::npos);
  // The key has two columns because part numbers repeat from one transfer to another; only the
  // pair with "action_id" tells two parts apart.
  EXPECT_NE(
      schema.find(R"(CREATE TABLE IF NOT EXISTS "part" ("action_id" text,"part_number" integer,)"
                  R"("etag" text,"offset" integer,"size" integer,"md5" text,"action" integer,)"
                  R"("completed" numeric,"crc64" text,PRIMARY KEY ("action_id","part_number")))"),
      std::string::npos)
      << schema;
  // The column order matters. The pull fixes "action", "state" and "paused" to single values, so
  // within that stretch of the index the entries already lie in "create_id" order. Putting
  // "next_retry_time" before "create_id" would lose that order.
  EXPECT_NE(schema.find(R"(CREATE INDEX "idx_task_pull" ON "task" ("action","state","paused",)"
                        R"("create_id","next_retry_time"))"),
            std::string::npos)
      << schema;

  // Column names, types and keys of each table, in record order.
  struct Expect {
    // The text expected in info is one "name|type|key" entry per column, joined by commas. The
    // last number is the column's 1-based place in the primary key, or 0 when it is not part of
    // it.
    std::string file, table, info;
  };
  auto history = NewHistoryDao(Path("data/dom/user"), log_.logger);
  auto ust = NewUploadScanTaskDao(dir, log_.logger);
  auto dst = NewDownloadScanTaskDao(Path("data/dom/user/download"), log_.logger);
  ASSERT_TRUE(history && ust && dst);
  // The two scan tables look alike but differ: "ust" has "ignore_rapid_upload", which "dst" lacks,
  // and "check_name_mode" stands before "is_paused" in one and after "error" in the other. Copying
  // one list over the other would break the comparison.
  const Expect tables[] = {
      {Path("data/dom/user/history"), "history",
       "id|integer|1,local_path|text|0,file_name|text|0,action|text|0,file_type|text|0,"
       "domain_id|text|0,drive_id|text|0,cloud_file_id|text|0,share_id|text|0,share_link_id|text|0,"
       "is_rapid_upload|numeric|0,start_time|datetime|0,end_time|datetime|0,file_size|integer|0,"
       "trans_speed|integer|0,state|integer|0,error|text|0"},
      {dir + "/ust", "ust",
       "task_id|text|1,parent_task_id|text|0,create_time|datetime|0,local_path|text|0,ino|integer|"
       "0,"
       "local_modify_at|datetime|0,cloud_drive_id|text|0,cloud_share_id|text|0,"
       "cloud_parent_file_id|text|0,cloud_file_id|text|0,cloud_revision_id|text|0,"
       "cloud_file_name|text|0,max_currency|integer|0,max_speed|integer|0,max_retry_count|integer|"
       "0,"
       "retried_count|integer|0,next_retry_time|datetime|0,priority|integer|0,"
       "check_name_mode|text|0,is_paused|integer|0,state|integer|0,error|text|0,"
       "domain_mode|integer|0,ignore_rapid_upload|numeric|0,local_root_path|text|0"},
      {Path("data/dom/user/download/dst"), "dst",
       "task_id|text|1,parent_task_id|text|0,create_time|datetime|0,local_path|text|0,ino|integer|"
       "0,"
       "local_modify_at|datetime|0,cloud_drive_id|text|0,cloud_share_id|text|0,"
       "cloud_parent_file_id|text|0,cloud_file_id|text|0,cloud_revision_id|text|0,"
       "cloud_file_name|text|0,max_currency|integer|0,max_speed|integer|0,max_retry_count|integer|"
       "0,"
       "retried_count|integer|0,next_retry_time|datetime|0,priority|integer|0,is_paused|integer|0,"
       "state|integer|0,error|text|0,check_name_mode|text|0,domain_mode|integer|0,"
       "local_root_path|text|0"},
  };
  for (const auto& t : tables) {
    // The types are lowered before comparing, so the case in which they are declared does not
    // matter, whereas the names and the order of the columns do.
    EXPECT_EQ(
        Sqlite(
            t.file,
            "SELECT group_concat(name||'|'||lower(type)||'|'||pk, ',') FROM pragma_table_info('" +
                t.table + "');"),
        t.info)
        << t.table;
    EXPECT_EQ(Sqlite(t.file, "PRAGMA journal_mode;"), "wal") << t.table;
  }
  // The pull runs on the index, not a scan of the table.
  const std::string plan = Sqlite(
      file,
      R"(EXPLAIN QUERY PLAN SELECT * FROM "task" WHERE "state"=0 AND "action"=1 AND "paused"=0 )"
      R"(AND "next_retry_time"<'2030' ORDER BY "create_id" ASC LIMIT 50;)");
  EXPECT_NE(plan.find("idx_task_pull"), std::string::npos) << plan;
  // SQLite's plan mentions a temporary B-tree when it has to sort rows itself. Its absence shows
  // that the index supplies the ORDER BY, so the LIMIT can stop after 50 matches instead of first
  // collecting and sorting the rest.
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

TEST_F(TransferDBTest, FoldersAndFilesArePrivate) {
  const std::string dir = Path("a/b/upload");
  auto dao = NewTransferTaskDao(dir, log_.logger);
  ASSERT_TRUE(dao);
  model::TransferTask t;
  t.Action = model::ActionUpload;
  // The row is written, and the DAO kept open, before the modes are read: SQLite normally removes
  // the -wal and -shm files when the last connection to a database closes, and then there would be
  // nothing to check.
  ASSERT_FALSE((*dao)->InsertTransferTask(base::Context(), t));
  for (const auto& d : {Path("a"), Path("a/b"), dir}) EXPECT_EQ(modeOf(d), 0700) << d;
  for (const auto& f : {dir + "/task", dir + "/task-wal", dir + "/task-shm"}) {
    EXPECT_EQ(modeOf(f), 0600) << f;
  }

  // A file left readable by an earlier version is tightened when opened.
  const std::string old = Path("old");
  ASSERT_EQ(::mkdir(old.c_str(), 0755), 0);
  Sqlite(old + "/ust", "CREATE TABLE x(y);");
  ::chmod((old + "/ust").c_str(), 0644);
  // The DAO returned here is dropped at the end of the statement. The mode checked next is
  // therefore what opening left on the file itself, not something that lasts only while the store
  // is open.
  ASSERT_TRUE(NewUploadScanTaskDao(old, log_.logger));
  EXPECT_EQ(modeOf(old + "/ust"), 0600);
  EXPECT_EQ(modeOf(old), 0755);  // an existing folder is the owner's business
}

TEST_F(TransferDBTest, MigrationAddsMissingColumnsAndKeepsRows) {
  const std::string dir = Path("u");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // An older task table: fewer columns and an extra one of its own.
  Sqlite(dir + "/task",
         R"(CREATE TABLE "task" ("task_id" text,"local_path" text,"action" integer,"legacy" text,)"
         R"(PRIMARY KEY ("task_id"));)"
         R"(INSERT INTO "task" VALUES ('t1','/old/file',2,'kept');)");
  auto dao = NewTransferTaskDao(dir, log_.logger);
  ASSERT_OK(dao);
  const std::string cols =
      Sqlite(dir + "/task", "SELECT group_concat(name, ',') FROM pragma_table_info('task');");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // Added columns go behind the existing ones: "legacy" stays fourth, and "parent_task_id" follows
  // it although the record has it second.
  EXPECT_EQ(cols.rfind("task_id,local_path,action,legacy,parent_task_id,action_id,create_time,", 0),
            0u)
      << cols;
  EXPECT_NE(cols.find(",cloud_crc64,cloud_file_created"), std::string::npos);
  EXPECT_EQ(Sqlite(dir + "/task", R"(SELECT "legacy" FROM "task";)"), "kept");

  // The old row has no values of its own for the added columns. They must read as empty text, 0,
  // false and the zero time instead of failing the read, while the path and the action come back
  // as they were inserted.
  auto got = (*dao)->GetTransferTask(base::Context(), "t1");
  ASSERT_OK(got);
  EXPECT_EQ(got->LocalPath, "/old/file");
  EXPECT_EQ(got->Action, model::ActionDownload);
  EXPECT_EQ(got->CloudFileID, "");
  EXPECT_EQ(got->Size, 0);
  EXPECT_FALSE(got->IsDir);
  EXPECT_TRUE(got->CreateTime.IsZero());
  // A row from before the task knew whether it made its cloud file: it did not, as far as the
  // engine can tell, so the file is never removed.
  EXPECT_FALSE(got->CloudFileCreated);
  // Nor did it keep the folder chosen for its transfer.
  EXPECT_EQ(got->LocalRootPath, "");

  // Opening again changes nothing.
  ASSERT_TRUE(NewTransferTaskDao(dir, log_.logger));
  // Comparing the whole list, rather than looking for single names, also catches a second opening
  // that reorders columns or appends one.
  EXPECT_EQ(Sqlite(dir + "/task", "SELECT group_concat(name, ',') FROM pragma_table_info('task');"),
            cols);
}

// A store of the build before rows kept whether they were rapid uploads (its task table without
// that column) opens and works: its rows read as no rapid upload, and from then on a finished
// row keeps the flag and the cloud's name of its file.
TEST_F(TransferDBTest, AStoreWithoutTheRapidUploadColumnOpensAndKeepsTheFlagFromThenOn) {
  const std::string dir = Path("u");
  const std::string file = dir + "/task";
  {
    // The block lets this DAO go before the table is altered from outside. The later opening is
    // then a new one, which has to look at the table again and migrate it.
    auto dao = NewTransferTaskDao(dir, log_.logger);
    ASSERT_OK(dao);
    model::TransferTask t;
    t.TaskID = "old";
    t.Action = model::ActionUpload;
    t.LocalPath = "/old/a.bin";
    ASSERT_FALSE((*dao)->InsertTransferTask(base::Context(), t));
  }
  // The earlier build's table: this one without the column.
  ASSERT_EQ(Sqlite(file, R"(ALTER TABLE "task" DROP COLUMN "rapid_upload";)"), "");
  const std::string column =
      "SELECT count(*) FROM pragma_table_info('task') WHERE name='rapid_upload';";
  // Without this check the "1" expected after reopening could be the column left from the first
  // opening, and the test would pass with no migration having run.
  ASSERT_EQ(Sqlite(file, column), "0");

  auto dao = NewTransferTaskDao(dir, log_.logger);
  ASSERT_OK(dao);
  EXPECT_EQ(Sqlite(file, column), "1");
  auto old = (*dao)->GetTransferTask(base::Context(), "old");
  ASSERT_OK(old);
  EXPECT_EQ(old->LocalPath, "/old/a.bin");
  EXPECT_FALSE(old->RapidUpload);

  // Only these three fields are set. The table holds a single row, so the query below can do
  // without a condition, and its "4" is the stored number of the completed state.
  UpdateTaskOption finished;
  finished.SetState(model::TaskStaCompleted);
  finished.SetCloudFileName("a(1).bin");
  finished.SetRapidUpload(true);
  ASSERT_FALSE((*dao)->UpdateTask(kDirectRowWrite, base::Context(), "old", finished));
  EXPECT_EQ(Sqlite(file, R"(SELECT "state","cloud_file_name","rapid_upload" FROM "task";)"),
            "4|a(1).bin|1");
  auto got = (*dao)->GetTransferTask(base::Context(), "old");
  ASSERT_OK(got);
  // The same option is applied to the copy read before the update. The row in the file and the
  // task held in memory take the change by separate code, and the loop below demands the same flag
  // and name from both.
  model::TransferTask applied = *old;
  ApplyUpdate(finished, applied);
  for (const model::TransferTask* t : {&*got, &applied}) {
    EXPECT_TRUE(t->RapidUpload);
    EXPECT_EQ(t->CloudFileName, "a(1).bin");
  }
}

// A store of an earlier build kept no mark that an upload's create may have gone: opened, the
// upload rows it left with an attempt begun (Processing, or retried) and no cloud file get it,
// and no other row does.
TEST_F(TransferDBTest, AStoreWithoutTheUnrecordedCreateColumnMarksTheUploadsItLeftBegun) {
  const std::string dir = Path("u");
  const std::string file = dir + "/task";
  // The field marked is the flag expected after migration; the others describe the row as the
  // earlier build would have left it.
  struct Row {
    std::string id;
    model::TransferAction action;
    model::TaskState state;
    int64_t retried;
    std::string fileID;
    bool marked;
  };
  // A row is marked when it is an upload without a cloud file ID that is either Processing or has
  // a retry count above 0. The first row qualifies by state with 0 retries, the third by its 3
  // retries although its state is Fail. Each of the last three misses one condition: no attempt
  // begun, a file ID present, or not an upload.
  const Row rows[] = {
      {"processing", model::ActionUpload, model::TaskStateProcessing, 0, "", true},
      {"retried", model::ActionUpload, model::TaskStateRetry, 1, "", true},
      {"failed after retries", model::ActionUpload, model::TaskStateFail, 3, "", true},
      {"waiting", model::ActionUpload, model::TaskStateNew, 0, "", false},
      {"created", model::ActionUpload, model::TaskStateProcessing, 0, "f1", false},
      {"download", model::ActionDownload, model::TaskStateProcessing, 0, "", false},
  };
  {
    auto dao = NewTransferTaskDao(dir, log_.logger);
    ASSERT_OK(dao);
    for (const Row& r : rows) {
      model::TransferTask t;
      t.TaskID = r.id;
      t.Action = r.action;
      t.LocalPath = "/old/" + r.id;
      t.State = r.state;
      t.RetriedCount = r.retried;
      t.CloudFileID = r.fileID;
      ASSERT_FALSE((*dao)->InsertTransferTask(base::Context(), t));
    }
  }
  // Dropping the column also discards whatever the inserts stored in it, so the flags read below
  // can come only from the next opening.
  ASSERT_EQ(Sqlite(file, R"(ALTER TABLE "task" DROP COLUMN "unrecorded_create";)"), "");

  auto dao = NewTransferTaskDao(dir, log_.logger);
  ASSERT_OK(dao);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    auto got = (*dao)->GetTransferTask(base::Context(), r.id);
    ASSERT_OK(got);
    EXPECT_EQ(got->UnrecordedCreate, r.marked);
  }
  // Opened again, nothing changes: the column is there.
  UpdateTaskOption recorded;
  // This row still meets the conditions for marking: an upload, Processing, with no cloud file ID.
  // If the marking ran on each opening instead of only when the column is added, the cleared flag
  // would be back after the reopening below.
  recorded.SetUnrecordedCreate(false);
  ASSERT_FALSE((*dao)->UpdateTask(kDirectRowWrite, base::Context(), "processing", recorded));
  auto again = NewTransferTaskDao(dir, log_.logger);
  ASSERT_OK(again);
  auto got = (*again)->GetTransferTask(base::Context(), "processing");
  ASSERT_OK(got);
  EXPECT_FALSE(got->UnrecordedCreate);
}

TEST_F(TransferDBTest, ReadsRowsWrittenByHand) {
  const std::string dir = Path("u");
  auto dao = NewTransferTaskDao(dir, log_.logger);
  ASSERT_TRUE(dao);
  // The row mixes the forms a time may have: a blank with a fraction and an offset, the zero time,
  // and "T" with "Z". Part 2 is inserted before part 1 on purpose, to show that the list read back
  // follows the part number and not the order of insertion.
  Sqlite(
      dir + "/task",
      R"(INSERT INTO "task" ("task_id","action","action_id","is_dir","is_hidden","ignore_rapid_upload",)"
      R"("create_time","next_retry_time","start_time","size","paused","state","ino","group") VALUES )"
      R"(('h1',2,'act',1,0,1,'2022-08-31 09:30:00.5+08:00','0001-01-01 00:00:00+00:00',)"
      R"('2022-08-31T01:30:00Z',7,1,5,18446744073709551615,'staff');)"
      R"(INSERT INTO "part" VALUES ('act',2,'e2',10,10,'m2',2,1,'222'),('act',1,'e1',0,10,'m1',2,0,'111');)");
  auto t = (*dao)->GetTransferTask(base::Context(), "h1");
  ASSERT_OK(t);
  EXPECT_TRUE(t->IsDir);
  EXPECT_FALSE(t->IsHidden);
  EXPECT_TRUE(t->IgnoreRapidUpload);
  // 09:30 at +08:00 is 01:30 UTC, which is 1661909400 seconds; ".5" becomes 500'000'000
  // nanoseconds. The start time names the same second in UTC, so its seconds agree and only its
  // offset is 0.
  EXPECT_EQ(t->CreateTime, (model::Time{{1661909400, 500'000'000}, 8 * 3600}));
  EXPECT_TRUE(t->NextRetryTime.IsZero());
  EXPECT_EQ(t->StartTime, (model::Time{{1661909400, 0}, 0}));
  EXPECT_EQ(t->Size, 7);
  EXPECT_EQ(t->Paused, 1);
  EXPECT_EQ(t->State, model::TaskStateRetry);
  EXPECT_EQ(t->Group, "staff");
  // The parts are found through the shared "action_id" 'act', not through the task ID 'h1'.
  ASSERT_EQ(t->CompletedPartList.size(), 2u);
  EXPECT_EQ(t->CompletedPartList[0]->PartNumber, 1);
  EXPECT_FALSE(t->CompletedPartList[0]->Completed);
  EXPECT_EQ(t->CompletedPartList[1]->Etag, "e2");
  EXPECT_TRUE(t->CompletedPartList[1]->Completed);
  EXPECT_EQ(t->CompletedPartList[1]->Crc64, "222");

  // And what the store writes reads back in the shell as the same text and 1/0.
  model::TransferTask w;
  w.Action = model::ActionUpload;
  w.LocalPath = "/w";
  w.IsDir = true;
  w.NextRetryTime = model::Time{{1661909400, 0}, 8 * 3600};
  // The largest unsigned 64-bit value lies beyond SQLite's signed integers, so reading it back
  // unchanged below shows that the store's conversion loses no bits.
  w.Ino = ~uint64_t{0};
  ASSERT_FALSE((*dao)->InsertTransferTask(base::Context(), w));
  // A time that was not set is stored as the text of the zero time, not as NULL, so comparisons of
  // time texts in SQL also work on such rows.
  EXPECT_EQ(
      Sqlite(
          dir + "/task",
          R"(SELECT "is_dir","is_symlink","next_retry_time","cloud_modify_at" FROM "task" WHERE "local_path"='/w';)"),
      "1|0|2022-08-31 09:30:00+08:00|0001-01-01 00:00:00+00:00");
  auto back = (*dao)->GetTransferTask(base::Context(), w.TaskID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Ino, ~uint64_t{0});
  EXPECT_EQ(back->CreateTime, w.CreateTime);

  // A time text that is none fails the read, naming the column.
  Sqlite(dir + "/task", R"(UPDATE "task" SET "end_time"='yesterday' WHERE "task_id"='h1';)");
  // The same row was read without error above, so the failure can come only from the text just
  // written. At 9 characters it is shorter than the 19 that a date and time need.
  auto bad = (*dao)->GetTransferTask(base::Context(), "h1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("end_time"), std::string::npos) << bad.error().Text();
}

// Formats each time and parses the text again, so both directions have to agree. In the third case
// 01:30 UTC less 5:30 is 20:00 of the day before, so the date changes with the zone.
TEST(DaoTimeTextTest, StoredForm) {
  struct Case {
    model::Time t;
    std::string text;
  };
  const Case cases[] = {
      {model::Time{{1661909400, 0}, 8 * 3600}, "2022-08-31 09:30:00+08:00"},
      {model::Time{{1661909400, 500'000'000}, 8 * 3600}, "2022-08-31 09:30:00.5+08:00"},
      {model::Time{{1661909400, 123456789}, -5 * 3600 - 1800},
       "2022-08-30 20:00:00.123456789-05:30"},
      {model::Time{}, "0001-01-01 00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTimeText(c.t), c.text);
    auto back = ParseTimeText(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
  // The first two are shorter than 19 characters. "+8" is a zone of 2 characters where 6 are
  // needed, and " x" is neither a signed offset nor "Z".
  for (const char* bad : {"", "2022-08-31", "2022-08-31 09:30:00+8", "2022-08-31 09:30:00 x"}) {
    EXPECT_FALSE(ParseTimeText(bad)) << bad;
  }
}

// Opens the database directly, because the errors under test must come raw from a connection,
// before a store has translated them.
TEST_F(TransferDBTest, ParseErrorDecidesByResultCode) {
  auto db = NewTransferDB(Path("u"), "ust", model::UploadScanTask{});
  ASSERT_TRUE(db);
  auto conn = (*db)->Pool().Acquire();
  ASSERT_TRUE(conn);
  ASSERT_FALSE((*conn)->Exec(R"(INSERT INTO "ust" ("task_id") VALUES ('x'))"));
  // The same "task_id" again breaks the primary key, which SQLite words as a failed UNIQUE
  // constraint. This is the one error here that parseError turns into the store's named error.
  base::Error clash = (*conn)->Exec(R"(INSERT INTO "ust" ("task_id") VALUES ('x'))");
  ASSERT_TRUE(clash);
  EXPECT_NE(clash.Text().find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_EQ(parseError(clash), ErrorTaskAlreadyExisted);

  // SQLite can be set to take an unknown name in double quotes as a string, and the statement
  // would then succeed. The check below therefore also relies on the connection refusing that.
  base::Error missing = (*conn)->Exec(R"(SELECT "nope" FROM "ust")");
  ASSERT_TRUE(missing);
  EXPECT_EQ(parseError(missing), missing);
  // A text that merely looks like a clash is not one.
  base::Error lookalike = base::NewError("UNIQUE constraint failed: Uni");
  EXPECT_EQ(parseError(lookalike), lookalike);
}

// The folder cannot be made below a plain file, so NewTransferDB skips creating and connecting,
// logs one warning and returns the error.
TEST_F(TransferDBTest, OpenFailureIsReported) {
  // A file where the folder should be.
  Sqlite(Path("file"), "SELECT 1;");
  // The warning goes to the process-wide default logger, not to the one passed to the DAO, so the
  // test's logger has to stand in for it during the call. It is replaced again at once so that
  // later tests do not log into this fixture's sink.
  base::log::SetDefaultLogger(log_.logger);
  auto dao = NewTransferTaskDao(Path("file/upload"), log_.logger);
  base::log::SetDefaultLogger(base::log::NewStdoutLogger());
  EXPECT_FALSE(dao);
  EXPECT_EQ(log_.Matching(R"("Message":"NewTransferDBFailed","DbName":"task")").size(), 1u)
      << log_.sink->Text();
}

// A user has several store files; a damaged one is named in the error, with SQLite's reason.
TEST_F(TransferDBTest, ADamagedFileIsReportedWithItsPath) {
  // Each case spoils a file in its own way and names the words SQLite is expected to use for it;
  // both are tried on two kinds of store.
  struct Case {
    std::string name;
    std::function<void(const std::string& file)> damage;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"not a database",
       [](const std::string& file) { testsupport::WriteFile(file, std::string(8192, 'x')); },
       "file is not a database"},
      // A sound header over a schema page that is not one.
      {"schema page overwritten",
       [](const std::string& file) {
         // An SQLite file starts with a 100-byte header, and the page header of the schema follows
         // at offset 100. Overwriting bytes 100 to 107 leaves the file recognisable as a database
         // but its first page unreadable. The size check keeps the replacement inside the file.
         std::string bytes = testsupport::ReadFile(file);
         ASSERT_GT(bytes.size(), 108u);
         bytes.replace(100, 8, std::string(8, '\xff'));
         testsupport::WriteFile(file, bytes);
       },
       "database disk image is malformed"},
  };
  using Open = std::function<base::Error(const std::string& dir)>;
  // The name serves as the file name too. Each opener drops its DAO on returning and passes on
  // only the error, so no connection is left when the file is damaged.
  const std::vector<std::pair<std::string, Open>> stores = {
      {"task",
       [&](const std::string& dir) {
         auto dao = NewTransferTaskDao(dir, log_.logger);
         return dao ? base::Error() : dao.error();
       }},
      {"history",
       [&](const std::string& dir) {
         auto dao = NewHistoryDao(dir, log_.logger);
         return dao ? base::Error() : dao.error();
       }},
  };
  for (const Case& c : cases) {
    for (const auto& [name, open] : stores) {
      SCOPED_TRACE(c.name + ", " + name);
      const std::string dir = Path(c.name + "/" + name);
      // This first opening creates a complete database to damage. Closing the last connection
      // normally also moves the write-ahead log into the main file, so the next opening has to
      // read the bytes damaged here.
      ASSERT_FALSE(open(dir));  // a sound file, closed again
      const std::string file = dir + "/" + name;
      c.damage(file);
      base::Error err = open(dir);
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(file), std::string::npos) << err.Text();
      EXPECT_NE(err.Text().find(c.reason), std::string::npos) << err.Text();
    }
  }
}

}  // namespace
}  // namespace datatransfer::dao
