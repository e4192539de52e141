#include "datatransfer/taskmanager/download_task_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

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
    EXPECT_FALSE(side->TaskDao()->UpdateTask(dao::kDirectRowWrite, base::Context(), t->TaskID, u));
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

// Every download row a cancel removes takes its temporary file with it, whatever the row was
// doing: waiting for its retry, paused by an earlier run of the engine (nothing of it is live),
// or being transferred now.
TEST_F(DownloadSideFixture, ACancelRemovesTheTemporaryFileOfEveryDownloadItRemoves) {
  struct Case {
    const char* name;
    const char* parentTaskID;
    std::function<base::Error(downloadTaskManager&, const std::vector<std::string>& ids)> cancel;
  };
  const Case cases[] = {
      {"one", "",
       [](downloadTaskManager& m, const std::vector<std::string>& ids) {
         for (const auto& id : ids) {
           if (base::Error err = m.CancelTransferTask(base::Context(), id)) return err;
         }
         return base::Error{};
       }},
      {"folder", "folder-1",
       [](downloadTaskManager& m, const std::vector<std::string>&) {
         return m.CancelTransferTask(base::Context(), "folder-1");
       }},
      {"all", "",
       [](downloadTaskManager& m, const std::vector<std::string>&) {
         return m.CancelAllTransferTask(base::Context());
       }},
  };
  auto cb = side->GetCallback();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<worker::TransferTaskPtr> tasks;
    for (const char* kind : {"retry", "paused", "live"}) {
      auto t = std::make_shared<model::TransferTask>();
      t->LocalPath = dir.Path(std::string(c.name) + "-" + kind + ".bin");
      t->ParentTaskID = c.parentTaskID;
      t->CloudDriveID = "1";
      t->CloudFileID = std::string("file-") + c.name + kind;
      t->Size = 100;
      ASSERT_FALSE(side->CreateDownloadTransferTask(base::Context(), t));
      dir.Write(std::filesystem::path(t->GetDownloadTempPath()).filename().string(), "partial");
      tasks.push_back(t);
    }
    dao::UpdateTaskOption retry;
    retry.SetState(model::TaskStateRetry);
    retry.SetIsPaused(false);
    ASSERT_FALSE(side->TaskDao()->UpdateTask(dao::kDirectRowWrite, base::Context(),
                                             tasks[0]->TaskID, retry));
    tasks[2]->Paused = 0;
    cb.OnDownloadBegin(*tasks[2]);

    std::vector<std::string> ids;
    for (const auto& t : tasks) ids.push_back(t->TaskID);
    ASSERT_FALSE(c.cancel(*side, ids));
    for (const auto& t : tasks) {
      SCOPED_TRACE(t->LocalPath);
      EXPECT_TRUE(base::Is(side->TaskDao()->GetTransferTask(base::Context(), t->TaskID).error(),
                           dao::ErrorTaskNotFound));
      EXPECT_FALSE(std::filesystem::exists(t->GetDownloadTempPath()));
    }
  }
}

// A run the cancel did not reach in time (its record was not the one the side holds, or it was
// between its steps) may write its temporary file after the cancel removed it; when it ends and
// its row is gone, the file goes. A paused run's row is still there, and so is its file.
TEST_F(DownloadSideFixture, ARunEndingAfterACancelRemovedItsRowTakesItsTemporaryFileWithIt) {
  struct Case {
    const char* name;
    std::function<base::Error(downloadTaskManager&, const std::string& id)> op;
    base::Error err;
    bool paused;
    bool fileLeft;
  };
  const Case cases[] = {
      {"cancel-all",
       [](downloadTaskManager& m, const std::string&) {
         return m.CancelAllTransferTask(base::Context());
       },
       download::ErrDownloadStop, false, false},
      {"cancel",
       [](downloadTaskManager& m, const std::string& id) {
         return m.CancelTransferTask(base::Context(), id);
       },
       zel::ErrNetworkFailed, false, false},
      {"pause",
       [](downloadTaskManager& m, const std::string& id) {
         return m.PauseTransferTask(base::Context(), id);
       },
       download::ErrDownloadStop, true, true},
  };
  auto cb = side->GetCallback();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = storedWithAPart(c.name);
    cb.OnDownloadBegin(*t);
    ASSERT_FALSE(c.op(*side, t->TaskID));
    const std::string temp = t->GetDownloadTempPath();
    dir.Write(std::filesystem::path(temp).filename().string(), "written after the cancel");
    if (c.paused) t->Paused = 1;
    t->Error = c.err;
    cb.OnTaskCanceled(*t);
    EXPECT_EQ(std::filesystem::exists(temp), c.fileLeft);
  }
}

}  // namespace
}  // namespace datatransfer::taskmanager
