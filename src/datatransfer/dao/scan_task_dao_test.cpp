/*
 * Runs the same three tests against the upload and the download scan store, each time on a store
 * opened in a temporary directory. Rows go in through the store, and results are checked both
 * through its own methods and by querying the database file with SQL, which shows what was really
 * written. An error converts to true, so EXPECT_FALSE around a call means that it succeeded.
 */
#include "datatransfer/dao/scan_task_dao.h"

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "datatransfer/dao/dao_test_support.h"
#include "support/assertions.h"

namespace datatransfer::dao {
namespace {

using testing::Sqlite;

const base::Context ctx;

// Gives each row type its open function and the name shared by its file and its table, so that the
// tests can be written once for both.
template <class Row>
struct Kind;
template <>
struct Kind<model::UploadScanTask> {
  static auto Open(const std::string& dir, base::log::LoggerPtr l) {
    return NewUploadScanTaskDao(dir, l);
  }
  static constexpr const char* kFile = "ust";
};
template <>
struct Kind<model::DownloadScanTask> {
  static auto Open(const std::string& dir, base::log::LoggerPtr l) {
    return NewDownloadScanTaskDao(dir, l);
  }
  static constexpr const char* kFile = "dst";
};

template <class Row>
class ScanDaoTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    // Path and the log come from the base fixture, so it has to be set up before the store is
    // opened.
    TempDirTest::SetUp();
    auto dao = Kind<Row>::Open(Path("side"), log_.logger);
    ASSERT_OK(dao);
    dao_ = std::move(*dao);
    file_ = Path(std::string("side/") + Kind<Row>::kFile);
  }

  Row Insert(const std::string& folder, model::TaskState state = model::TaskStateNew,
             int64_t paused = 0) {
    Row r;
    r.LocalPath = "/local/" + folder;
    r.CloudDriveID = "drive";
    r.CloudFileID = "cloud-" + folder;
    r.State = state;
    r.IsPaused = paused;
    EXPECT_FALSE(dao_->InsertScanTask(ctx, r)) << folder;
    // The returned copy carries the TaskID and CreateTime that InsertScanTask wrote into r.
    return r;
  }
  std::string Query(const std::string& sql) { return Sqlite(file_, sql); }
  std::string Table() const { return Kind<Row>::kFile; }

  std::unique_ptr<ScanTaskDao<Row>> dao_;
  std::string file_;
};

using Rows = ::testing::Types<model::UploadScanTask, model::DownloadScanTask>;
TYPED_TEST_SUITE(ScanDaoTest, Rows);

TYPED_TEST(ScanDaoTest, InsertOnceGetAndDelete) {
  TypeParam a = this->Insert("a");
  EXPECT_EQ(a.TaskID, a.GetTaskID());
  EXPECT_FALSE(a.CreateTime.IsZero());
  // Starts without a TaskID and repeats the fields of a, so the clash has to come from the ID that
  // the insert derives from them.
  TypeParam again;
  again.LocalPath = a.LocalPath;
  again.CloudDriveID = a.CloudDriveID;
  again.CloudFileID = a.CloudFileID;
  again.CloudFileName = a.CloudFileName;
  EXPECT_EQ(this->dao_->InsertScanTask(ctx, again), ErrorTaskAlreadyExisted);
  EXPECT_EQ(again.TaskID, a.TaskID);  // the record keeps its new ID even so
  EXPECT_EQ(this->Query("SELECT count(*) FROM " + this->Table() + ";"), "1");

  this->Insert("b");
  auto got = this->dao_->GetScanTask(ctx, a.TaskID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->LocalPath, "/local/a");
  EXPECT_EQ(got->CreateTime, a.CreateTime);
  EXPECT_EQ(this->dao_->GetScanTask(ctx, "nope").error(), ErrorTaskNotFound);
  // The successful lookup of a logs nothing under this name; the single entry comes from "nope".
  EXPECT_EQ(this->log_.Matching("FailToGetTransferTask").size(), 1u);

  ASSERT_FALSE(this->dao_->DeleteScanTask(ctx, a));
  ASSERT_FALSE(this->dao_->DeleteScanTask(ctx, a));  // gone already: still fine
  EXPECT_EQ(this->Query("SELECT count(*) FROM " + this->Table() + ";"), "1");
  ASSERT_FALSE(this->dao_->DeleteAll(ctx));
  ASSERT_FALSE(this->dao_->DeleteAll(ctx));
  EXPECT_EQ(this->Query("SELECT count(*) FROM " + this->Table() + ";"), "0");
}

TYPED_TEST(ScanDaoTest, ListFiltersByStateOnly) {
  this->Insert("w1");
  // Paused, yet expected in the result, which shows that SetPaused(false) below has no effect.
  this->Insert("w2", model::TaskStateNew, 1);
  this->Insert("p1", model::TaskStateProcessing);
  this->Insert("w3");
  ListTaskOption o;
  o.SetState(model::TaskStateNew);
  o.SetPaused(false);  // not applied by the scan stores
  o.SetAction(model::ActionUpload);
  o.SetNextRetryTime(model::Time{});
  o.SetOrderBy("local_path desc");
  auto got = this->dao_->ListScanTask(ctx, o);
  ASSERT_TRUE(got);
  std::vector<std::string> names;
  for (const auto& r : *got) names.push_back(r.LocalPath);
  EXPECT_EQ(names, (std::vector<std::string>{"/local/w3", "/local/w2", "/local/w1"}));

  // In the order w3, w2, w1, skipping one row and taking one leaves w2.
  o.Limit = 1;
  o.Offset = 1;
  got = this->dao_->ListScanTask(ctx, o);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].LocalPath, "/local/w2");

  // Text beyond a column and direction is refused, and the count of 4 shows that no part of it
  // ran.
  o.SetOrderBy("local_path; DELETE FROM ust");
  EXPECT_TRUE(base::Is(this->dao_->ListScanTask(ctx, o).error(), ErrInvalidOrderBy));
  EXPECT_EQ(this->Query("SELECT count(*) FROM " + this->Table() + ";"), "4");
}

TYPED_TEST(ScanDaoTest, UpdateAndResumeAll) {
  TypeParam a = this->Insert("a");
  TypeParam two = this->Insert("two", model::TaskStateRetry, 2);
  TypeParam one = this->Insert("one", model::TaskStateFail, 1);
  UpdateTaskOption u;
  u.SetState(model::TaskStateProcessing);
  u.SetError("folder vanished");
  u.SetRetriedCount(7);  // not a scan column
  ASSERT_FALSE(this->dao_->UpdateTask(ctx, a.TaskID, u));
  // Reads back state 2, the message, and a retry count still at 0 although the option carried 7.
  EXPECT_EQ(this->Query("SELECT state||'|'||error||'|'||retried_count FROM " + this->Table() +
                        " WHERE task_id='" + a.TaskID + "';"),
            "2|folder vanished|0");
  // Neither an unknown ID nor an option without fields counts as an error.
  EXPECT_FALSE(this->dao_->UpdateTask(ctx, "no-such-row", u));
  EXPECT_FALSE(this->dao_->UpdateTask(ctx, a.TaskID, UpdateTaskOption{}));

  ASSERT_FALSE(this->dao_->ResumeAll(ctx));
  auto row = [&](const TypeParam& r) {
    return this->Query("SELECT is_paused||'|'||state FROM " + this->Table() + " WHERE task_id='" +
                       r.TaskID + "';");
  };
  // The row with is_paused 1 drops to 0 while the one with 2 keeps it, and the states 3 and 5 are
  // as inserted.
  EXPECT_EQ(row(one), "0|3");
  EXPECT_EQ(row(two), "2|5");
}

}  // namespace
}  // namespace datatransfer::dao
