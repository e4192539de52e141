// Whole flows through a user's task manager, its schedulers, workers and the real transfer
// engine, against a drive service and object storage faked on one loopback server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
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
#include "datatransfer/taskmanager/test_support.h"
#include "fakes/drive_model/drive_model.h"
#include "fakes/object_storage/fake_object_storage.h"
#include "support/ports.h"

namespace datatransfer::taskmanager {
namespace {

using fakes::drive_model::DriveModel;
using fakes::drive_model::FileID;
using fakes::drive_service::RecordedRequest;
using fakes::drive_service::Reply;
using testing::FakeDrive;
using testing::TempDir;
using testing::WaitFor;
using namespace std::chrono_literals;

// A user's manager over a fake drive service and object storage whose schedulers pass on
// signals only.
class ManagerFlowTest : public ::testing::Test {
 protected:
  ManagerFlowTest() {
    hooks.newZel = [this](const std::string& d, const std::string& u, base::log::LoggerPtr) {
      return drive.NewZel(d, u);
    };
    hooks.pullPeriod = 1h;
  }

  // An upload of the local file `path` into the drive's root.
  static std::shared_ptr<model::TransferTask> rootUpload(const std::string& path, int64_t size) {
    auto t = std::make_shared<model::TransferTask>();
    t->LocalPath = path;
    t->Size = size;
    t->CloudDriveID = "1";
    t->CloudParentFileID = FileID(0);
    return t;
  }

  TempDir data{"tm-flow"};
  FakeDrive drive;
  DriveModel model{drive.service};
  TaskManagerHooks hooks;
};

TEST_F(ManagerFlowTest, AFolderUploadEndsWithEveryFileInTheCloudAndInTheHistory) {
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
  (*m)->RegisterProgressEvent([&](const model::TaskSnapshotPtr& t) {
    std::lock_guard lock(mu);
    if (t->State == model::TaskStaCompleted) completedEvents.insert(t->TaskID);
  });

  auto folder = std::make_shared<model::UploadScanTask>();
  folder->LocalPath = data.Path("tree");
  folder->CloudDriveID = "1";
  folder->CloudParentFileID = FileID(0);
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

TEST_F(ManagerFlowTest, AStoreOpenedAgainAfterAStopMidTransferResumesWithoutResendingParts) {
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
    t->CloudParentFileID = FileID(0);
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

// A sequential upload of three parts (16, 16 and 8 MiB) over runs of the engine, each a task
// manager opened on the same store; the store is changed between runs as an engine killed at
// the wrong moment would leave it.
class ResumeFlow : public ::testing::Test {
 protected:
  ResumeFlow() {
    hooks.newZel = [this](const std::string& d, const std::string& u, base::log::LoggerPtr) {
      return drive.NewZel(d, u);
    };
    hooks.pullPeriod = 1h;
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 137 % 251);
    path = data.Write("resume.bin", bytes);
  }

  TaskManagerPtr open() {
    auto m = NewTaskManager(base::Context(), "dom", "u1", data.Path("store"), nullptr, 2, 2, hooks);
    EXPECT_TRUE(m) << m.error().Text();
    return m ? *m : nullptr;
  }
  // One run that ends while part `part` is on its way; the first run makes the task.
  void runUntilHeld(int64_t part, bool create) {
    model.HoldPart(part);
    TaskManagerPtr m = open();
    ASSERT_TRUE(m);
    if (create) {
      auto t = std::make_shared<model::TransferTask>();
      t->LocalPath = path;
      t->Size = int64_t(bytes.size());
      t->CloudDriveID = "1";
      t->CloudParentFileID = FileID(0);
      ASSERT_FALSE(m->CreateUploadTransferTask(base::Context(), t));
    }
    ASSERT_TRUE(WaitFor([&] { return model.Holding(); }, 30s));
    m->StopProcessTask();
    model.Release();
  }
  // The last run, to the end of the upload.
  void runToTheEnd() {
    TaskManagerPtr m = open();
    ASSERT_TRUE(m);
    ASSERT_TRUE(WaitFor([&] { return model.Completed().size() == 1; }, 30s));
    EXPECT_EQ(model.Completed().begin()->second, bytes);
    m->StopProcessTask();
  }
  // The task's stored parts: number to ETag.
  model::PartList storedParts() {
    auto tasks = dao::NewTransferTaskDao(data.Path("store/dom/u1/upload"), log);
    EXPECT_TRUE(tasks);
    auto rows = (*tasks)->ListTransferTask(base::Context(), dao::ListTaskOption{});
    EXPECT_TRUE(rows && rows->size() == 1u);
    return rows && rows->size() == 1u ? (*rows)[0].CompletedPartList : model::PartList{};
  }
  std::unique_ptr<dao::PartDao> partStore() {
    auto tasks = dao::NewTransferTaskDao(data.Path("store/dom/u1/upload"), log);
    EXPECT_TRUE(tasks);
    return dao::NewPartDao((*tasks)->Db(), log);
  }

  TempDir data{"tm-resume-flow"};
  FakeDrive drive;
  DriveModel model{drive.service};
  TaskManagerHooks hooks;
  base::log::LoggerPtr log = base::log::GetDefaultLogger("");
  std::string bytes = std::string(40 << 20, '\0');
  std::string path;
};

// The engine ended after the service stored part 1 and before its row was written (here the
// row is deleted between the runs): the next run takes the part from the service, in part
// order, and the sequential upload finishes byte-identical without sending it again.
TEST_F(ResumeFlow, APartTheServiceHoldsWithoutItsRowIsNotSentAgain) {
  runUntilHeld(3, true);
  model::PartList parts = storedParts();
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_TRUE(partStore()->DeletePart(base::Context(), parts[0]));
  runToTheEnd();
  EXPECT_EQ(model.PutsOf(1), 1);
  EXPECT_EQ(model.PutsOf(2), 1);
}

// A stored part the service holds other bytes for (here its row's ETag is changed between the
// runs) is sent again, with the parts after it; until it is, its row stays, so that a run that
// ends first does not take the service's part for it.
TEST_F(ResumeFlow, APartTheServiceHoldsOtherwiseIsSentAgainAndItsRowStays) {
  const std::string other = "\"not-what-the-service-holds\"";
  runUntilHeld(3, true);
  model::PartList parts = storedParts();
  ASSERT_EQ(parts.size(), 2u);
  parts[1]->Etag = other;
  ASSERT_TRUE(partStore()->InsertPart(base::Context(), parts[1]));
  // The next run sends part 2 again and ends while it is on its way: the row is as it was.
  runUntilHeld(2, false);
  parts = storedParts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1]->Etag, other);
  runToTheEnd();
  EXPECT_EQ(model.PutsOf(1), 1);
  EXPECT_EQ(model.PutsOf(2), 2);  // the first run's, and the last one's
}

// The progress stream and the statistics read a task on their own threads while its upload
// writes the record (cloud file ID, error, state) and control threads pause and resume it.
TEST_F(ManagerFlowTest, ALiveTaskIsReadPausedAndResumedWhileItUploads) {
  const std::string path = data.Write("a.bin", std::string(1000, 'x'));
  model.HoldPart(1);
  auto m = NewTaskManager(base::Context(), "dom", "u1", data.Path("store"), nullptr, 2, 2, hooks);
  ASSERT_TRUE(m) << m.error().Text();

  std::atomic<bool> stop{false};
  std::atomic<int> seenCreated{0}, seenPaused{0};
  std::jthread reader([&] {
    while (!stop.load()) {
      for (const model::TaskSnapshot& t : (*m)->GetProcessingTaskList(model::ActionUpload)) {
        // What a progress event shows of the task.
        const std::string shown = t.LocalPath + t.CloudFileID + t.CloudParentFileID +
                                  t.Error.Text() + std::string(model::String(t.State));
        if (!t.CloudFileID.empty() && !shown.empty()) seenCreated.fetch_add(1);
        if (t.IsPaused() && t.StartTime.instant.seconds > 0) seenPaused.fetch_add(1);
      }
      (void)(*m)->GetStatistics(model::ActionUpload);
      std::this_thread::yield();
    }
  });

  auto t = rootUpload(path, 1000);
  ASSERT_FALSE((*m)->CreateUploadTransferTask(base::Context(), t));
  ASSERT_TRUE(WaitFor([&] { return model.Holding() && seenCreated.load() > 0; }, 30s));
  ASSERT_FALSE((*m)->PauseTransferTask(base::Context(), model::ActionUpload, t->TaskID));
  ASSERT_TRUE(WaitFor([&] { return seenPaused.load() > 0; }, 30s));
  model.Release();
  ASSERT_FALSE((*m)->ResumeTransferTask(base::Context(), model::ActionUpload, t->TaskID));
  ASSERT_TRUE(WaitFor([&] { return model.Completed().size() == 1; }, 30s));
  EXPECT_EQ(model.Completed().begin()->second, std::string(1000, 'x'));
  stop.store(true);
  reader.join();
  (*m)->StopProcessTask();
}

// A pause that reaches an upload in its last step, the complete call, does not stop it: the
// file is finished in the cloud and in the history. Its last progress event says so, whether
// the pause named the task or paused the whole side.
TEST_F(ManagerFlowTest, AnUploadPausedDuringItsCompleteCallIsPublishedCompletedNotPaused) {
  struct Case {
    const char* name;
    std::function<base::Error(TaskManager&, const std::string& taskID)> pause;
  };
  const Case cases[] = {
      {"pause",
       [](TaskManager& m, const std::string& id) {
         return m.PauseTransferTask(base::Context(), model::ActionUpload, id);
       }},
      {"pause-all",
       [](TaskManager& m, const std::string&) {
         return m.PauseAllTransferTask(base::Context(), model::ActionUpload);
       }},
  };
  // The complete calls wait until the test lets them go.
  struct completeGate {
    std::mutex mu;  // guards held, released
    std::condition_variable cv;
    bool held = false, released = false;
    ~completeGate() { Release(); }
    void Pass() {
      std::unique_lock lock(mu);
      held = true;
      cv.notify_all();
      cv.wait_for(lock, 30s, [&] { return released; });
    }
    bool WaitHeld() {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, 30s, [&] { return held; });
    }
    void Release() {
      {
        std::lock_guard lock(mu);
        released = true;
      }
      cv.notify_all();
    }
    void Reset() {
      std::lock_guard lock(mu);
      held = released = false;
    }
  } gate;
  drive.service.SetResponder([&](const RecordedRequest& r) {
    if (r.path == "/v2/file/complete") gate.Pass();
    return model.Handle(r);
  });

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gate.Reset();
    const std::string name = std::string(c.name) + ".txt";
    const std::string path = data.Write(name, std::string(1000, 'c'));
    std::mutex mu;  // guards events
    std::vector<model::TaskSnapshotPtr> events;
    auto m = NewTaskManager(base::Context(), "dom", "u1", data.Path(std::string("store-") + c.name),
                            nullptr, 2, 2, hooks);
    ASSERT_TRUE(m) << m.error().Text();
    (*m)->RegisterProgressEvent([&](const model::TaskSnapshotPtr& t) {
      std::lock_guard lock(mu);
      events.push_back(t);
    });
    auto t = rootUpload(path, 1000);
    ASSERT_FALSE((*m)->CreateUploadTransferTask(base::Context(), t));
    ASSERT_TRUE(gate.WaitHeld());
    ASSERT_FALSE(c.pause(**m, t->TaskID));
    gate.Release();

    ASSERT_TRUE(WaitFor([&] { return model.Completed().count(name) == 1; }, 30s));
    auto history = (*m)->GetHistoryDao();
    ASSERT_TRUE(WaitFor([&] {
      auto h = history->ListHistory(base::Context(), dao::ListHistoryOption{});
      return h && h->size() == 1;
    }));
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(mu);
      return !events.empty() && events.back()->State == model::TaskStaCompleted;
    }));
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(events.back()->TaskID, t->TaskID);
      EXPECT_FALSE(events.back()->IsPaused()) << "a finished task published as paused";
    }
    (*m)->StopProcessTask();
  }
}

// A download paused while the engine ran before keeps its temporary file for a resume; the task
// is then nothing live in the engine that runs now. Cancelling everything removes the task,
// and its temporary file with it.
TEST_F(ManagerFlowTest, CancelAllRemovesTheTemporaryFileOfADownloadPausedInAnEarlierRun) {
  fakes::object_storage::FakeObjectStorage storage;
  storage.PutObject("obj", std::string(1 << 20, 'd'));
  {
    std::lock_guard lock(model.mu);
    model.downloadURLs[FileID(7)] = storage.PresignWithoutExpiry("obj");
  }
  // Every range request waits: the temporary file is made and nothing comes to end it.
  storage.ScriptFaults(std::vector<fakes::object_storage::FaultSpec>(
      16, fakes::object_storage::FaultSpec{fakes::object_storage::Fault::Stall}));
  auto t = std::make_shared<model::TransferTask>();
  t->LocalPath = data.Path("paused.bin");
  t->CloudDriveID = "1";
  t->CloudFileID = FileID(7);
  t->Size = 1 << 20;
  t->CloudFileSize = t->Size;
  std::string temp;
  {
    auto m = NewTaskManager(base::Context(), "dom", "u1", data.Path("store"), nullptr, 2, 2, hooks);
    ASSERT_TRUE(m) << m.error().Text();
    ASSERT_FALSE((*m)->CreateDownloadTransferTask(base::Context(), t));
    temp = t->GetDownloadTempPath();
    ASSERT_TRUE(WaitFor([&] { return storage.Stalled() > 0; }, 30s));
    ASSERT_TRUE(std::filesystem::exists(temp));
    ASSERT_FALSE((*m)->PauseAllTransferTask(base::Context(), model::ActionDownload));
    (*m)->StopProcessTask();
  }
  storage.Release();
  ASSERT_TRUE(std::filesystem::exists(temp));

  auto again =
      NewTaskManager(base::Context(), "dom", "u1", data.Path("store"), nullptr, 2, 2, hooks);
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_FALSE((*again)->CancelAllTransferTask(base::Context(), model::ActionDownload));
  auto l = (*again)->ListTransferTask(base::Context(), model::ActionDownload, {});
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->Tasks.empty());
  EXPECT_FALSE(std::filesystem::exists(temp));
  (*again)->StopProcessTask();
}

// A user who logs off may never come back, and then the pool is never used again: its idle
// connections are closed at once, rather than left for a next use to find closed by the peer.
TEST_F(ManagerFlowTest, ClosingTheIdleConnectionsLeavesNoneOpen) {
  fakes::object_storage::FakeObjectStorage storage;
  storage.PutObject("obj", std::string(64 << 10, 'd'));
  {
    std::lock_guard lock(model.mu);
    model.downloadURLs[FileID(7)] = storage.PresignWithoutExpiry("obj");
  }
  auto t = std::make_shared<model::TransferTask>();
  t->LocalPath = data.Path("kept.bin");
  t->CloudDriveID = "1";
  t->CloudFileID = FileID(7);
  t->Size = t->CloudFileSize = 64 << 10;
  auto m = NewTaskManager(base::Context(), "dom", "u1", data.Path("store"), nullptr, 2, 2, hooks);
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_FALSE((*m)->CreateDownloadTransferTask(base::Context(), t));
  ASSERT_TRUE(WaitFor([&] {
    auto l = (*m)->ListTransferTask(base::Context(), model::ActionDownload, {});
    return l && l->Tasks.empty() && std::filesystem::exists(t->LocalPath);
  }));
  // The pool's connections to the storage that are still open on this side.
  auto open = [&] {
    int n = 0;
    for (const auto& [port, state] : testsupport::TcpConnectionsTo(storage.port())) {
      if (state == "ESTABLISHED" || state == "CLOSE_WAIT") ++n;
    }
    return n;
  };
  ASSERT_GT(open(), 0) << "the download kept no connection for reuse";
  (*m)->CloseIdleConnections();
  EXPECT_TRUE(WaitFor([&] { return open() == 0; }));
  (*m)->StopProcessTask();
}

}  // namespace
}  // namespace datatransfer::taskmanager
