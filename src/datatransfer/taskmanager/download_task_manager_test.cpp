#include "datatransfer/taskmanager/download_task_manager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/log/log.h"
#include "datatransfer/singlefiletransfer/connpool/conn_pool.h"
#include "datatransfer/singlefiletransfer/zel/download/downloader.h"
#include "datatransfer/taskmanager/test_support.h"
#include "zel/errors.h"

namespace datatransfer::taskmanager {
namespace {

using testing::FakeDrive;
using testing::TempDir;
using namespace std::chrono_literals;
namespace download = singlefiletransfer::zel::download;

// A download side whose rows never run (the side is paused as a whole), so that the engine
// callbacks can be driven by hand.
class DownloadSideFixture : public ::testing::Test {
 protected:
  DownloadSideFixture() {
    auto m = newDownloadTaskManager(base::Context(), dir.path().string(), option, nullptr,
                                    policy::NewFileDownloadPolicy(4 * policy::MB), 2);
    EXPECT_TRUE(m);
    side = std::move(*m);
    EXPECT_FALSE(side->PauseAllTransferTask(base::Context()));
  }

  // A stored download with one part fetched by an earlier run.
  worker::TransferTaskPtr storedWithAPart(const std::string& name) {
    auto t = std::make_shared<model::TransferTask>();
    t->LocalPath = dir.Path(name);
    t->CloudDriveID = "1";
    t->CloudFileID = "file-" + name;
    t->Size = 100;
    t->CloudFileSize = 100;
    EXPECT_FALSE(side->CreateDownloadTransferTask(base::Context(), t));
    t->ActionID = "down-" + name;
    dao::UpdateTaskOption u;
    u.SetActionID(t->ActionID);
    EXPECT_FALSE(side->TaskDao()->UpdateTask(base::Context(), t->TaskID, u));
    auto part = std::make_shared<model::TransferPart>();
    part->ActionID = t->ActionID;
    part->PartNumber = 1;
    part->Size = 100;
    part->Crc64 = "1";
    part->Completed = true;
    side->GetCallback().OnPartCompleted(*t, part);
    t->Paused = 0;  // the engine's record of a task that runs; only its row is paused
    return t;
  }
  model::TransferTask row(const std::string& id) {
    return side->TaskDao()->GetTransferTask(base::Context(), id).value();
  }

  TempDir dir{"tm-down"};
  FakeDrive drive;
  base::FakeClock clock;
  std::shared_ptr<TaskManagerOption> option = testing::SideOption(drive, clock);
  std::shared_ptr<downloadTaskManager> side;
};

TEST_F(DownloadSideFixture, OnlyAMismatchedChecksumDropsTheStoredParts) {
  struct Case {
    const char* name;
    base::Error err;
    size_t partsLeft;
  };
  const Case cases[] = {
      {"crc", download::ErrCRCNotMatch, 0},
      {"network", zel::ErrNetworkFailed, 1},
  };
  auto cb = side->GetCallback();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = storedWithAPart(c.name);
    ASSERT_EQ(row(t->TaskID).CompletedPartList.size(), 1u);
    t->Error = c.err;
    cb.OnTaskCanceled(*t);
    const auto r = row(t->TaskID);
    EXPECT_EQ(r.State, model::TaskStateRetry);
    EXPECT_EQ(r.CompletedPartList.size(), c.partsLeft);
  }
}

// A task that fails for good because its target is a folder leaves neither its temporary file
// nor its parts; one that fails for good for another reason keeps both for a resolve.
TEST_F(DownloadSideFixture, FailingForGoodRemovesTheTemporaryFileOfARefusedTarget) {
  struct Case {
    const char* name;
    base::Error err;
    bool tempLeft;
  };
  const Case cases[] = {
      {"folder", base::WithText(download::ErrLocalPathIsFolder, "ErrLocalPathIsFolder: x"), false},
      {"network", zel::ErrNetworkFailed, true},
  };
  auto cb = side->GetCallback();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = storedWithAPart(c.name);
    dir.Write(std::filesystem::path(t->GetDownloadTempPath()).filename().string(), "partial");
    t->MaxRetryCount = 3;
    t->RetriedCount = 3;
    t->Error = c.err;
    cb.OnTaskCanceled(*t);
    const auto r = row(t->TaskID);
    EXPECT_EQ(r.State, model::TaskStateFail);
    EXPECT_EQ(std::filesystem::exists(t->GetDownloadTempPath()), c.tempLeft);
    EXPECT_EQ(r.CompletedPartList.size(), c.tempLeft ? 1u : 0u);
  }
}

// A download paused or cancelled while it ran is stopped, whatever its unwinding met (a URL
// call or a request cut short): no attempt is counted and no error is shown.
TEST_F(DownloadSideFixture, APauseOrCancelWhileItRanIsNoFailedAttempt) {
  struct Case {
    const char* name;
    int64_t paused;
    model::TaskState state;
  };
  const Case cases[] = {
      {"paused", 1, model::TaskStateProcessing},
      {"cancelled", 0, model::TaskStateCanceled},
  };
  auto cb = side->GetCallback();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = storedWithAPart(c.name);
    t->Paused = c.paused;
    t->State = c.state;
    t->Error = zel::ErrNetworkFailed;
    cb.OnTaskCanceled(*t);
    const auto r = row(t->TaskID);
    EXPECT_EQ(r.RetriedCount, 0);
    EXPECT_NE(r.State, model::TaskStateRetry);
    EXPECT_EQ(t->GetError(), download::ErrDownloadStop) << t->GetError().Text();
  }
}

}  // namespace
}  // namespace datatransfer::taskmanager
