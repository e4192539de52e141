// Whole flows through a user's task manager, its schedulers, workers and the real transfer
// engine, against a drive service and object storage faked on one loopback server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/json/parser.h"
#include "base/text/text.h"
#include "datatransfer/dao/file_transfer_task_dao.h"
#include "datatransfer/dao/history_dao.h"
#include "datatransfer/singlefiletransfer/hash/sha1.h"
#include "datatransfer/taskmanager/task_manager.h"
#include "datatransfer/taskmanager/test_drive_model.h"
#include "datatransfer/taskmanager/test_support.h"

namespace datatransfer::taskmanager {
namespace {

using fakes::drive_service::RecordedRequest;
using fakes::drive_service::Reply;
using testing::DriveModel;
using testing::FakeDrive;
using testing::fileID;
using testing::TempDir;
using testing::WaitFor;
using namespace std::chrono_literals;

TEST(ManagerFlowTest, AFolderUploadEndsWithEveryFileInTheCloudAndInTheHistory) {
  TempDir data("tm-flow");
  FakeDrive drive;
  DriveModel model(drive.service);
  TaskManagerHooks hooks;
  hooks.newZel = [&](const std::string& d, const std::string& u, base::log::LoggerPtr) {
    return drive.NewZel(d, u);
  };
  hooks.pullPeriod = 1h;
  std::map<std::string, std::string> want;
  for (int i = 0; i < 6; ++i) {
    const std::string rel = (i < 3 ? "tree/" : "tree/sub/") + std::to_string(i) + ".txt";
    want[std::to_string(i) + ".txt"] = std::string(size_t(100 * i + 1), char('a' + i));
    data.Write(rel, want[std::to_string(i) + ".txt"]);
  }
  auto m = NewTaskManager(base::Context(), "dom", "u1", data.Path("store"), nullptr, 3, 3, hooks);
  ASSERT_TRUE(m) << m.error().Text();
  std::mutex mu;
  std::set<std::string> completedEvents;
  (*m)->RegisterProgressEvent([&](const worker::TransferTaskPtr& t) {
    std::lock_guard lock(mu);
    if (t->State == model::TaskStaCompleted) completedEvents.insert(t->TaskID);
  });

  auto folder = std::make_shared<model::UploadScanTask>();
  folder->LocalPath = data.Path("tree");
  folder->CloudDriveID = "1";
  folder->CloudParentFileID = fileID(0);
  ASSERT_FALSE((*m)->CreateUploadTransferTask(base::Context(), folder));

  ASSERT_TRUE(WaitFor([&] { return model.Completed().size() == want.size(); }, 30s));
  EXPECT_EQ(model.Completed(), want);
  auto history = (*m)->GetHistoryDao();
  ASSERT_TRUE(WaitFor([&] {
    auto h = history->ListHistory(base::Context(), dao::ListHistoryOption{});
    return h && h->size() == want.size();
  }));
  ASSERT_TRUE(WaitFor([&] {
    auto l = (*m)->ListTransferTask(base::Context(), model::ActionUpload, dao::ListTaskOption{});
    return l && l->Tasks.empty();
  }));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return completedEvents.size() == want.size();
  }));
  EXPECT_EQ(model.Puts(), int(want.size()));  // one part each, none sent twice
  (*m)->StopProcessTask();
}

TEST(ManagerFlowTest, AStoreOpenedAgainAfterAStopMidTransferResumesWithoutResendingParts) {
  TempDir data("tm-resume");
  FakeDrive drive;
  DriveModel model(drive.service);
  TaskManagerHooks hooks;
  hooks.newZel = [&](const std::string& d, const std::string& u, base::log::LoggerPtr) {
    return drive.NewZel(d, u);
  };
  hooks.pullPeriod = 1h;
  // Two parts of a sequential upload: 16 MiB and 4 MiB.
  std::string bytes(20 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 131 % 251);
  const std::string path = data.Write("big.bin", bytes);

  model.HoldPart(2);
  {
    auto m = NewTaskManager(base::Context(), "dom", "u1", data.Path("store"), nullptr, 2, 2, hooks);
    ASSERT_TRUE(m) << m.error().Text();
    auto t = std::make_shared<model::TransferTask>();
    t->LocalPath = path;
    t->Size = int64_t(bytes.size());
    t->CloudDriveID = "1";
    t->CloudParentFileID = fileID(0);
    ASSERT_FALSE((*m)->CreateUploadTransferTask(base::Context(), t));
    ASSERT_TRUE(WaitFor([&] { return model.Holding(); }, 30s));
    EXPECT_EQ(model.PutsOf(1), 1);
    // The engine stops mid-transfer: the manager and everything it runs end here.
    // The stop ends the waiting PUT through the task's context.
    (*m)->StopProcessTask();
    model.Release();
  }
  ASSERT_TRUE(model.Completed().empty());

  auto again =
      NewTaskManager(base::Context(), "dom", "u1", data.Path("store"), nullptr, 2, 2, hooks);
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_TRUE(WaitFor([&] { return model.Completed().size() == 1; }, 30s));
  EXPECT_EQ(model.Completed().begin()->second, bytes);
  EXPECT_EQ(model.PutsOf(1), 1);  // the part stored before the stop was not sent again
  EXPECT_EQ(model.PutsOf(2), 1);
  (*again)->StopProcessTask();
}

// The engine ended after the service stored part 1 and before its row was written (here the
// row is deleted between the runs): the next run takes the part from the service, in part
// order, and the sequential upload finishes byte-identical without sending it again.
TEST(ManagerFlowTest, APartTheServiceHoldsWithoutItsRowIsNotSentAgain) {
  TempDir data("tm-gap");
  FakeDrive drive;
  DriveModel model(drive.service);
  TaskManagerHooks hooks;
  hooks.newZel = [&](const std::string& d, const std::string& u, base::log::LoggerPtr) {
    return drive.NewZel(d, u);
  };
  hooks.pullPeriod = 1h;
  // Three parts of a sequential upload: 16, 16 and 8 MiB.
  std::string bytes(40 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 137 % 251);
  const std::string path = data.Write("gap.bin", bytes);

  model.HoldPart(3);
  std::string actionID;
  {
    auto m = NewTaskManager(base::Context(), "dom", "u1", data.Path("store"), nullptr, 2, 2, hooks);
    ASSERT_TRUE(m) << m.error().Text();
    auto t = std::make_shared<model::TransferTask>();
    t->LocalPath = path;
    t->Size = int64_t(bytes.size());
    t->CloudDriveID = "1";
    t->CloudParentFileID = fileID(0);
    ASSERT_FALSE((*m)->CreateUploadTransferTask(base::Context(), t));
    ASSERT_TRUE(WaitFor([&] { return model.Holding(); }, 30s));
    (*m)->StopProcessTask();
    model.Release();
  }
  {
    auto tasks =
        dao::NewTransferTaskDao(data.Path("store/dom/u1/upload"), base::log::GetDefaultLogger(""));
    ASSERT_TRUE(tasks);
    auto rows = (*tasks)->ListTransferTask(base::Context(), dao::ListTaskOption{});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    ASSERT_EQ((*rows)[0].CompletedPartList.size(), 2u);
    auto parts = dao::NewPartDao((*tasks)->Db(), base::log::GetDefaultLogger(""));
    ASSERT_TRUE(parts->DeletePart(base::Context(), (*rows)[0].CompletedPartList[0]));
  }

  auto again =
      NewTaskManager(base::Context(), "dom", "u1", data.Path("store"), nullptr, 2, 2, hooks);
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_TRUE(WaitFor([&] { return model.Completed().size() == 1; }, 30s));
  EXPECT_EQ(model.Completed().begin()->second, bytes);
  EXPECT_EQ(model.PutsOf(1), 1);
  EXPECT_EQ(model.PutsOf(2), 1);
  (*again)->StopProcessTask();
}

// A stored part the service holds other bytes for (here its row's ETag is changed between the
// runs) is sent again, with the parts after it; until it is, its row stays, so that a run that
// ends first does not take the service's part for it.
TEST(ManagerFlowTest, APartTheServiceHoldsOtherwiseIsSentAgainAndItsRowStays) {
  TempDir data("tm-other");
  FakeDrive drive;
  DriveModel model(drive.service);
  TaskManagerHooks hooks;
  hooks.newZel = [&](const std::string& d, const std::string& u, base::log::LoggerPtr) {
    return drive.NewZel(d, u);
  };
  hooks.pullPeriod = 1h;
  std::string bytes(40 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 139 % 251);
  const std::string path = data.Write("other.bin", bytes);
  auto runUntilHeld = [&](int64_t part, bool create) {
    model.HoldPart(part);
    auto m = NewTaskManager(base::Context(), "dom", "u1", data.Path("store"), nullptr, 2, 2, hooks);
    ASSERT_TRUE(m) << m.error().Text();
    if (create) {
      auto t = std::make_shared<model::TransferTask>();
      t->LocalPath = path;
      t->Size = int64_t(bytes.size());
      t->CloudDriveID = "1";
      t->CloudParentFileID = fileID(0);
      ASSERT_FALSE((*m)->CreateUploadTransferTask(base::Context(), t));
    }
    ASSERT_TRUE(WaitFor([&] { return model.Holding(); }, 30s));
    (*m)->StopProcessTask();
    model.Release();
  };
  auto tasks =
      dao::NewTransferTaskDao(data.Path("store/dom/u1/upload"), base::log::GetDefaultLogger(""));
  ASSERT_TRUE(tasks);
  auto storedParts = [&] {
    auto rows = (*tasks)->ListTransferTask(base::Context(), dao::ListTaskOption{});
    EXPECT_TRUE(rows && rows->size() == 1u);
    std::map<int64_t, std::string> out;
    if (rows && rows->size() == 1u) {
      for (const auto& p : (*rows)[0].CompletedPartList) out[p->PartNumber] = p->Etag;
    }
    return out;
  };

  runUntilHeld(3, true);
  ASSERT_EQ(storedParts().size(), 2u);
  {
    auto parts = dao::NewPartDao((*tasks)->Db(), base::log::GetDefaultLogger(""));
    auto rows = (*tasks)->ListTransferTask(base::Context(), dao::ListTaskOption{});
    ASSERT_TRUE(rows);
    model::PartPtr second = (*rows)[0].CompletedPartList[1];
    second->Etag = "\"not-what-the-service-holds\"";
    ASSERT_TRUE(parts->InsertPart(base::Context(), second));
  }
  // The next run sends part 2 again and ends while it is on its way: the row stays as it was.
  runUntilHeld(2, false);
  EXPECT_EQ(model.PutsOf(1), 1);
  EXPECT_EQ(storedParts().at(2), "\"not-what-the-service-holds\"");

  auto last =
      NewTaskManager(base::Context(), "dom", "u1", data.Path("store"), nullptr, 2, 2, hooks);
  ASSERT_TRUE(last) << last.error().Text();
  ASSERT_TRUE(WaitFor([&] { return model.Completed().size() == 1; }, 30s));
  EXPECT_EQ(model.Completed().begin()->second, bytes);
  EXPECT_EQ(model.PutsOf(1), 1);
  EXPECT_EQ(model.PutsOf(2), 2);  // the first run's, and the last one's
  (*last)->StopProcessTask();
}

}  // namespace
}  // namespace datatransfer::taskmanager
