#include "datatransfer/taskmanager/upload_task_manager.h"

#include <gtest/gtest.h>

#include <any>
#include <span>

#include "base/log/log.h"
#include "base/time/time.h"
#include "datatransfer/dao/dao_test_support.h"
#include "datatransfer/dao/file_transfer_task_dao.h"
#include "datatransfer/dao/history_dao.h"
#include "datatransfer/singlefiletransfer/connpool/conn_pool.h"
#include "datatransfer/singlefiletransfer/zel/parttransfer/errors.h"
#include "datatransfer/taskmanager/test_support.h"
#include "fakes/drive_model/drive_model.h"
#include "platform/eventbus/eventbus.h"
#include "support/memory_log.h"
#include "support/scoped.h"
#include "zel/errors.h"

namespace datatransfer::taskmanager {
namespace {

using testing::FakeDrive;
using testing::refuseWrites;
using testing::takeWrites;
using testing::TempDir;
using testing::WaitFor;
using namespace std::chrono_literals;
namespace upload = singlefiletransfer::zel::upload;
namespace parttransfer = singlefiletransfer::zel::parttransfer;

// The progress events a side publishes, in the order the app's stream receives them.
class ProgressEvents {
 public:
  explicit ProgressEvents(uploadTaskManager& side) {
    EXPECT_TRUE(side.Bus().SubscribeAsync(
        side.getProgressEvtTopic(),
        [s = state_](std::span<const std::any> args) {
          std::lock_guard lock(s->mu);
          s->events.push_back(std::any_cast<model::TaskSnapshotPtr>(args[0]));
        },
        true));
  }
  std::vector<model::TaskSnapshotPtr> All() const {
    std::lock_guard lock(state_->mu);
    return state_->events;
  }
  size_t Count() const { return All().size(); }

 private:
  struct State {
    std::mutex mu;  // guards events
    std::vector<model::TaskSnapshotPtr> events;
  };
  // Shared with the subscriber, which may outlive this record until the side is gone.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// An upload side whose rows never run (the side is paused as a whole), so that the engine
// callbacks can be driven by hand.
class UploadSideFixture : public ::testing::Test {
 protected:
  UploadSideFixture() {
    auto p = policy::NewFileUploadPolicy(option->zel, 4 * policy::MB, policy::GB);
    auto m = newUploadTaskManager(base::Context(), dir.path().string(), option, nullptr, p, 2);
    EXPECT_TRUE(m);
    side = std::move(*m);
    EXPECT_FALSE(side->PauseAllTransferTask(base::Context()));
  }

  // A stored task with an upload ID, as the engine holds it.
  worker::TransferTaskPtr stored(const std::string& name) {
    auto t = std::make_shared<model::TransferTask>();
    t->LocalPath = dir.Path(name);
    t->Size = 100;
    EXPECT_FALSE(side->CreateTransferTask(base::Context(), t));
    dao::UpdateTaskOption u;
    u.SetActionID("up-1");
    EXPECT_FALSE(side->TaskDao()->UpdateTask(dao::kDirectRowWrite, base::Context(), t->TaskID, u));
    t->ActionID = "up-1";
    t->Paused = 0;  // the engine's record of a task that runs; only its row is paused
    return t;
  }
  model::TransferTask row(const std::string& id) {
    return side->TaskDao()->GetTransferTask(base::Context(), id).value();
  }

  TempDir dir{"tm-up"};
  FakeDrive drive;
  base::FakeClock clock;
  std::shared_ptr<TaskManagerOption> option = testing::SideOption(drive, clock);
  std::shared_ptr<uploadTaskManager> side;
};

TEST_F(UploadSideFixture, TheRetryDecision) {
  struct Case {
    std::string name;
    base::Error err;
    model::TaskState state;
    int64_t retried;
    std::string actionID;
    int64_t taskType;
    bool pausedWhileRunning = false;
  };
  const std::vector<Case> cases = {
      // Found paused before the upload began: it stays as the pause left it.
      {"no error", base::Error(), model::TaskStateNew, 0, "up-1", model::TaskTypeSmallFile},
      {"stopped", upload::ErrUploadStop, model::TaskStateNew, 0, "up-1", model::TaskTypeSmallFile},
      // Whatever the stopped upload met on its way out, a pause is no failed attempt.
      {"paused mid-upload", base::NewError("UploadFailed"), model::TaskStateNew, 0, "up-1",
       model::TaskTypeSmallFile, true},
      {"parallel refused", zel::ErrParallelUploadNotSupported, model::TaskStateNew, 0, "up-1",
       model::TaskTypeMiddleFile},
      {"network", zel::ErrNetworkFailed, model::TaskStateRetry, 1, "up-1",
       model::TaskTypeSmallFile},
      // An upload the storage or the service no longer takes is retried as a new one; the
      // row is kept.
      {"no such upload", parttransfer::ErrNoSuchUpload, model::TaskStateRetry, 1, "",
       model::TaskTypeSmallFile},
      {"part list refused", zel::ErrInvalidParameterPartInfoList, model::TaskStateRetry, 1, "",
       model::TaskTypeSmallFile},
      // A completed file that is not the local one is never done: the next attempt uploads
      // afresh.
      {"content differs", upload::ErrSha1NotMatch, model::TaskStateRetry, 1, "",
       model::TaskTypeSmallFile},
  };
  auto cb = side->GetCallback();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = stored(c.name);
    t->Error = c.err;
    if (c.pausedWhileRunning) t->Paused = 1;
    cb.OnTaskCanceled(*t);
    const auto r = row(t->TaskID);
    EXPECT_EQ(r.State, c.state);
    EXPECT_EQ(r.RetriedCount, c.retried);
    EXPECT_EQ(r.ActionID, c.actionID);
    EXPECT_EQ(r.TaskType, c.taskType);
    EXPECT_EQ(r.Paused, 1);
    if (c.state == model::TaskStateRetry) {
      EXPECT_EQ(r.NextRetryTime.instant, base::FromSysTime(clock.Now() + 10s));
    }
    // What a progress event shows: a stop is no error.
    if (c.pausedWhileRunning) {
      EXPECT_EQ(t->GetError(), upload::ErrUploadStop);
    }
  }
}

TEST_F(UploadSideFixture, AFailingUploadFailsAfterItsThreeRetries) {
  auto cb = side->GetCallback();
  auto t = stored("net");
  t->MaxRetryCount = 3;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    t->Error = zel::ErrNetworkFailed;
    cb.OnTaskCanceled(*t);
  }
  const auto r = row(t->TaskID);
  EXPECT_EQ(r.State, model::TaskStateFail);
  EXPECT_EQ(r.RetriedCount, 3);
  EXPECT_EQ(r.FailReason, zel::ErrNetworkFailed.Text());
}

// Whether the task made its cloud file is stored with the file; a content mismatch forgets a
// file the uploader removed and the parts of the spent upload, on a retry and on the failure.
TEST_F(UploadSideFixture, AContentMismatchStartsAFreshUploadOfAFileTheTaskKnows) {
  auto cb = side->GetCallback();
  auto t = stored("torn");
  t->CloudFileID = std::string(40, 'f');
  t->CloudFileCreated = true;
  EXPECT_FALSE(cb.OnFileCreated(*t));
  auto r = row(t->TaskID);
  EXPECT_EQ(r.CloudFileID, t->CloudFileID);
  EXPECT_TRUE(r.CloudFileCreated);
  auto part = std::make_shared<model::TransferPart>();
  part->PartNumber = 1;
  part->Size = 100;
  part->Completed = true;
  cb.OnPartCompleted(*t, part);
  t->CompletedPartList = {part};
  ASSERT_EQ(row(t->TaskID).CompletedPartList.size(), 1u);

  // The uploader removed the file it had made.
  t->CloudFileID.clear();
  t->CloudFileCreated = false;
  t->MaxRetryCount = 1;
  for (auto want : {model::TaskStateRetry, model::TaskStateFail}) {
    t->Error = upload::ErrSha1NotMatch;
    cb.OnTaskCanceled(*t);
    r = row(t->TaskID);
    EXPECT_EQ(r.State, want);
    EXPECT_EQ(r.ActionID, "");
    EXPECT_EQ(r.CloudFileID, "");
    EXPECT_FALSE(r.CloudFileCreated);
  }
  EXPECT_EQ(r.FailReason, "ShaNotMatch");
  auto parts = dao::NewPartDao(side->TaskDao()->Db(), base::log::GetDefaultLogger(""));
  EXPECT_TRUE(parts->ListPart(base::Context(), "up-1").value().empty());
}

TEST_F(UploadSideFixture, CallbacksKeepTheProcessingMapAndTheStatistics) {
  auto cb = side->GetCallback();
  auto t = stored("live");
  // Outside a worker the side keeps a copy of the record as each callback finds it.
  t->State = model::TaskStateProcessing;
  t->TransferredSize.Store(40);
  cb.OnUploadBegin(*t);
  ASSERT_EQ(side->GetProcessingTaskList().size(), 1u);
  EXPECT_EQ(side->GetProcessingTaskList()[0].TaskID, t->TaskID);
  EXPECT_EQ(side->getStatistics().TransferredSize, 40);
  auto part = std::make_shared<model::TransferPart>();
  part->PartNumber = 1;
  part->Size = 100;
  part->Etag = "e";
  part->Completed = true;
  cb.OnPartCompleted(*t, part);
  EXPECT_EQ(row(t->TaskID).CompletedPartList.size(), 1u);
  cb.OnFileComplete(*t);
  EXPECT_TRUE(side->GetProcessingTaskList().empty());
  auto s = side->getStatistics();
  EXPECT_EQ(s.TotalSize, 200);  // the completed file and its row, until the row goes
  EXPECT_EQ(s.TransferredSize, 100);

  // A paused task's cancellation keeps it listed, so that progress shows it paused.
  auto p = stored("paused");
  cb.OnUploadBegin(*p);
  p->Paused = 1;
  cb.OnTaskCanceled(*p);
  EXPECT_EQ(side->GetProcessingTaskList().size(), 1u);
}

// An upload side that runs its rows, over the fake drive model, in a folder of its own.
// Start builds it, once the test has set its options.
struct RunningSide {
  explicit RunningSide(const std::string& name) : dir(name) {}

  // Files above `middleFileSize` go in parallel parts; the side writes history when it has a
  // history store.
  void Start(int64_t smallFileSize = 4 * policy::MB, int64_t middleFileSize = policy::GB) {
    auto p = policy::NewFileUploadPolicy(option->zel, smallFileSize, middleFileSize);
    auto m = newUploadTaskManager(base::Context(), dir.path().string(), option, history, p, 2);
    ASSERT_TRUE(m);
    side = std::move(*m);
  }
  // A task for the file `name` holding `bytes`, into the drive's folder `parent`.
  worker::TransferTaskPtr File(const std::string& name, const std::string& bytes,
                               std::string parent = fakes::drive_model::FileID(0)) {
    auto t = std::make_shared<model::TransferTask>();
    t->LocalPath = dir.Write(name, bytes);
    t->Size = int64_t(bytes.size());
    t->CloudDriveID = "1";
    t->CloudParentFileID = std::move(parent);
    return t;
  }
  base::Result<model::TransferTask> Row(const std::string& taskID) {
    return side->TaskDao()->GetTransferTask(base::Context(), taskID);
  }

  TempDir dir;
  FakeDrive drive;
  fakes::drive_model::DriveModel model{drive.service};
  base::FakeClock clock;
  std::shared_ptr<TaskManagerOption> option = testing::SideOption(drive, clock);
  std::shared_ptr<dao::HistoryDao> history;  // none unless the test sets one
  std::shared_ptr<uploadTaskManager> side;   // last: stopped first
};

// A task that cannot be stored is logged with the whole record as its `Task`, so that the
// record says which task it was and where it went; no secret of the task (a presigned URL's
// query) is written with it.
TEST_F(UploadSideFixture, AFailedCreateLogsTheWholeTask) {
  auto file = std::make_shared<model::TransferTask>();
  file->LocalPath = dir.Write("twice.txt", "twice");
  file->Size = 5;
  file->CloudDriveID = "1";
  file->CloudParentFileID = "parent";
  // The folder's scan keeps its row: the cloud folder cannot be made (the fake has no reply).
  (void)dir.Write("folder/a.txt", "a");
  auto folder = std::make_shared<model::UploadScanTask>();
  folder->LocalPath = dir.Path("folder");
  folder->CloudDriveID = "1";
  folder->CloudParentFileID = "parent";
  ASSERT_FALSE(side->CreateTransferTask(base::Context(), file));
  ASSERT_FALSE(side->CreateTransferTask(base::Context(), folder));
  // Created again: the store has them.
  auto fileAgain = std::make_shared<model::TransferTask>(*file);
  fileAgain->DownloadUrl = "https://files.example.com/o?Signature=secret";
  const std::pair<worker::Task, std::string> cases[] = {{fileAgain, file->LocalPath},
                                                        {folder, folder->LocalPath}};
  for (const auto& [task, path] : cases) {
    SCOPED_TRACE(path);
    testsupport::MemoryLog log;
    testsupport::ScopedSetting capture(base::log::detail::defaultLogger,
                                       base::log::SetDefaultLogger, log.logger);
    EXPECT_TRUE(
        base::Is(side->CreateTransferTask(base::Context(), task), dao::ErrorTaskAlreadyExisted));
    const auto records = log.WithMessage("CreateUploadTransferTaskFailed");
    ASSERT_EQ(records.size(), 1u);
    const base::json::Value& r = records[0];
    EXPECT_EQ(r.Find("Level")->text(), "ERROR");
    EXPECT_EQ(r.Find("DomainID")->text(), "dom");
    EXPECT_EQ(r.Find("UserID")->text(), "u1");
    ASSERT_TRUE(r.Find("error"));
    EXPECT_EQ(r.Find("error")->text(), dao::ErrorTaskAlreadyExisted.Text());
    const base::json::Value* t = r.Find("Task");
    ASSERT_TRUE(t && t->IsObject()) << log.Text();
    ASSERT_TRUE(t->Find("LocalPath") && t->Find("TaskID")) << log.Text();
    EXPECT_EQ(t->Find("LocalPath")->text(), path);
    EXPECT_EQ(t->Find("TaskID")->text(), worker::GetTaskID(task));
    EXPECT_EQ(t->Find("CloudParentFileID")->text(), "parent");
    EXPECT_EQ(log.Text().find("secret"), std::string::npos) << log.Text();
  }
}

// Pause-all and a cancel of a folder tree race the pull thread: a row it listed before they
// began, and hands over once they have stopped the workers, must not start a transfer.
TEST(UploadSideRaceTest, ARowHandedOverOnceTheWorkersAreStoppedDoesNotRun) {
  struct Case {
    std::string name;
    std::string parentTaskID;
    std::function<base::Error(uploadTaskManager&)> stop;
  };
  const std::vector<Case> cases = {
      {"pause all", "", [](uploadTaskManager& s) { return s.PauseAllTransferTask({}); }},
      {"cancel the folder", "top",
       [](uploadTaskManager& s) { return s.CancelTransferTask({}, "top"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningSide s("tm-up-race");
    std::mutex mu;  // guards what the hooks share
    std::condition_variable cv;
    const taskscheduler::TaskScheduler* files = nullptr;
    bool held = false, open = false, startedInTheWindow = false;
    std::string watched;
    s.option->schedulerHooks.beforeHandOver = [&](const taskscheduler::TaskScheduler& sched,
                                                  const worker::Task& t) {
      std::unique_lock lock(mu);
      if (watched.empty() || worker::GetTaskID(t) != watched || open) return;
      files = &sched;
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    };
    s.option->schedulerHooks.afterStop = [&](const taskscheduler::TaskScheduler& sched) {
      {
        std::lock_guard lock(mu);
        if (&sched != files || open) return;
        open = true;
      }
      cv.notify_all();
      // The row now reaches a worker: the store refuses it (paused or gone), or it runs.
      EXPECT_TRUE(WaitFor([&] {
        auto r = s.Row(watched);
        return !r || r->Paused == 1 || r->State == model::TaskStateProcessing;
      }));
      auto r = s.Row(watched);
      std::lock_guard lock(mu);
      startedInTheWindow = r && r->Paused == 0 && r->State == model::TaskStateProcessing;
    };
    ASSERT_NO_FATAL_FAILURE(s.Start());

    auto t = s.File("a.bin", "abc");
    t->ParentTaskID = c.parentTaskID;
    t->Action = model::ActionUpload;
    {
      std::lock_guard lock(mu);
      watched = t->GetTaskID();  // the ID the store gives it
    }
    ASSERT_FALSE(s.side->CreateTransferTask(base::Context(), t));
    ASSERT_EQ(t->TaskID, watched);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(mu);
      return held;
    }));
    ASSERT_FALSE(c.stop(*s.side));
    {
      std::lock_guard lock(mu);
      EXPECT_TRUE(open);
      EXPECT_FALSE(startedInTheWindow);
    }
    s.side->StopProcessTask();
    EXPECT_TRUE(s.model.Completed().empty());
  }
}

// Pausing a parallel upload while its parts are in flight is a pause, however often: no
// attempt is counted, no error is shown, and the upload completes once resumed.
TEST(UploadSidePauseTest, PausingAParallelUploadMidPartsIsNoFailedAttempt) {
  RunningSide s("tm-up-pause");
  // Files above 1 KiB go in parallel parts of 16 MiB.
  ASSERT_NO_FATAL_FAILURE(s.Start(512, 1024));
  ProgressEvents progress(*s.side);

  std::string bytes(33 << 20, '\0');  // parts of 16, 16 and 1 MiB
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 131 % 251);
  auto t = s.File("big.bin", bytes);
  s.model.HoldPart(1);
  ASSERT_FALSE(s.side->CreateTransferTask(base::Context(), t));
  for (int pause = 1; pause <= 4; ++pause) {
    SCOPED_TRACE(pause);
    ASSERT_TRUE(WaitFor([&] { return s.model.Held() == pause; }, 60s));
    ASSERT_FALSE(s.side->PauseTransferTask(base::Context(), t->TaskID));
    ASSERT_TRUE(WaitFor([&] { return progress.Count() == size_t(pause); }, 60s));
    const auto r = s.Row(t->TaskID);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Paused, 1);
    EXPECT_EQ(r->RetriedCount, 0);
    EXPECT_NE(r->State, model::TaskStateFail);
    const base::Error shown = progress.All().back()->Error;
    EXPECT_TRUE(!shown || shown == upload::ErrUploadStop) << shown.Text();
    if (pause == 4) s.model.Release();
    ASSERT_FALSE(s.side->ResumeTransferTask(base::Context(), t->TaskID));
  }
  ASSERT_TRUE(WaitFor([&] { return s.model.Completed().size() == 1; }, 60s));
  EXPECT_EQ(s.model.Completed().begin()->second, bytes);
  s.side->StopProcessTask();
}

// A pause that reaches an upload in its complete call, whose reply then fails the content
// check: the stop is no failed attempt, and neither the published event nor the live record
// says Completed for a file that is not the local one.
TEST(UploadSidePauseTest, AFileFailingItsContentCheckAsItIsPausedIsNeverShownCompleted) {
  RunningSide s("tm-up-check");
  s.model.contentHashOverride = "0000000000000000000000000000000000000000";
  ASSERT_NO_FATAL_FAILURE(s.Start());
  ProgressEvents progress(*s.side);
  auto t = s.File("a.bin", "abc");
  const std::string taskID = t->GetTaskID();  // the ID the store gives it
  // The pause arrives while the service completes the file.
  s.drive.service.SetResponder([&](const fakes::drive_service::RecordedRequest& r) {
    if (r.path == "/v2/file/complete") {
      EXPECT_FALSE(s.side->PauseTransferTask(base::Context(), taskID));
    }
    return s.model.Handle(r);
  });
  ASSERT_FALSE(s.side->CreateTransferTask(base::Context(), t));
  ASSERT_TRUE(WaitFor([&] { return progress.Count() > 0; }));
  s.side->StopProcessTask();
  const auto events = progress.All();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0]->State, model::TaskStaCompleted);
  EXPECT_EQ(events[0]->Paused, 1);
  EXPECT_EQ(events[0]->Error, upload::ErrUploadStop);
  for (const auto& live : s.side->GetProcessingTaskList()) {
    EXPECT_NE(live.State, model::TaskStaCompleted) << live.TaskID;
  }
  const auto r = s.Row(taskID);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Paused, 1);
  EXPECT_EQ(r->RetriedCount, 0);
}

// An upload whose IDs the store refuses to keep would be unknown to the next attempt, which
// would create the file again: it sends no part and is retried as a failed attempt. A store that
// refuses every write does not even take the attempt's Processing mark, and nothing is sent.
// Once the store takes writes again, the file is uploaded once, and every file created
// meanwhile is gone again.
TEST(UploadSideStoreTest, AnUploadWhoseIDsCannotBeStoredSendsNoPartUntilTheyCanBe) {
  struct Case {
    std::string name;
    std::vector<std::string> refusals;  // triggers: name and event
    bool begins;                        // the attempt begins: its Processing mark is taken
  };
  const std::vector<Case> cases = {
      {"the upload's IDs refused", {"ids BEFORE UPDATE OF action_id ON task"}, true},
      {"every write refused",
       {"rows BEFORE UPDATE ON task", "gone BEFORE DELETE ON task", "parts BEFORE INSERT ON part"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningSide s("tm-up-store");
    ASSERT_NO_FATAL_FAILURE(s.Start());
    const std::string taskFile = s.dir.Path("upload/task");
    for (const std::string& r : c.refusals) refuseWrites(taskFile, r);
    auto t = s.File("a.bin", "abc");
    ASSERT_FALSE(s.side->CreateTransferTask(base::Context(), t));
    auto deleted = [&] {
      std::lock_guard lock(s.model.mu);
      return s.model.deleted.size();
    };
    if (!c.begins) {
      EXPECT_FALSE(WaitFor([&] { return !s.model.Calls().empty(); }, 300ms));
      s.clock.Advance(s.option->schedulerHooks.pullPeriod + 1s);  // the next try, refused too
      EXPECT_FALSE(WaitFor([&] { return !s.model.Calls().empty(); }, 300ms));
    } else {
      // The first attempt: its file went again, or its part went out.
      ASSERT_TRUE(WaitFor([&] { return deleted() > 0 || s.model.Puts() > 0; }));
    }
    EXPECT_EQ(s.model.Puts(), 0);
    EXPECT_EQ(s.model.Calls()["/v2/file/complete"], 0);
    if (c.begins) {
      EXPECT_TRUE(WaitFor([&] {
        auto r = s.Row(t->TaskID);
        return r && r->State == model::TaskStateRetry;
      }));
      if (auto r = s.Row(t->TaskID)) {
        EXPECT_EQ(r->RetriedCount, 1);
        EXPECT_EQ(r->ActionID, "");
      }
    }

    for (const std::string& r : c.refusals) takeWrites(taskFile, r);
    // Past the retry's delay, or past the wait of a refused mark (the next tick).
    s.clock.Advance(c.begins ? kUploadRetryDelay + 1s : s.option->schedulerHooks.pullPeriod + 1s);
    ASSERT_TRUE(WaitFor([&] {
      (void)s.side->ResolveAllFailedTask(base::Context());  // a pull signal
      return !s.Row(t->TaskID);
    }));
    s.side->StopProcessTask();
    EXPECT_EQ(s.model.Puts(), 1);
    EXPECT_EQ(s.model.Calls()["/v2/file/complete"], 1);
    std::lock_guard lock(s.model.mu);
    EXPECT_EQ(s.model.deleted.size() + 1, size_t(s.model.creates));
  }
}

// A finished upload whose history entry or row removal cannot be written keeps its row as
// Completed with its cloud file: the next pass records it without a create, even once the
// service has forgotten the upload, and the history holds the file once.
TEST(UploadSideStoreTest, AFinishedUploadThatCannotBeRecordedIsNotUploadedAgain) {
  struct Case {
    std::string name;
    std::string file;  // the database, below the user's folder
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"history refused", "history", "held BEFORE INSERT ON history"},
      {"row removal refused", "upload/task", "held BEFORE DELETE ON task"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningSide s("tm-up-record");
    s.model.strict = true;  // the service as the engine meets it
    auto history = dao::NewHistoryDao(s.dir.path().string(), s.option->logger);
    ASSERT_TRUE(history);
    s.history = std::move(*history);
    ASSERT_NO_FATAL_FAILURE(s.Start());
    refuseWrites(s.dir.Path(c.file), c.refusal);
    auto t = s.File("a.bin", "abc", "root");
    ASSERT_FALSE(s.side->CreateTransferTask(base::Context(), t));
    EXPECT_TRUE(WaitFor(
        [&] {
          auto r = s.Row(t->TaskID);
          return r && r->State == model::TaskStaCompleted;
        },
        5s));
    ASSERT_EQ(s.model.Completed().size(), 1u);
    if (auto r = s.Row(t->TaskID)) {
      EXPECT_FALSE(r->CloudFileID.empty());
    }

    // The service forgets an upload once its file is complete; the store takes writes again.
    {
      std::lock_guard lock(s.model.mu);
      s.model.uploads.clear();
    }
    takeWrites(s.dir.Path(c.file), c.refusal);
    // The record is tried again at the next tick, not at every signal.
    s.clock.Advance(s.option->schedulerHooks.pullPeriod + 1s);
    ASSERT_TRUE(WaitFor([&] {
      (void)s.side->ResolveAllFailedTask(base::Context());  // a pull signal
      return !s.Row(t->TaskID);
    }));
    s.side->StopProcessTask();
    EXPECT_EQ(s.model.Calls()["/v2/file/create"], 1);
    EXPECT_EQ(s.model.Puts(), 1);
    auto entries = s.history->ListHistory(base::Context(), dao::ListHistoryOption{});
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().LocalPath, t->LocalPath);
    EXPECT_FALSE(entries->front().CloudFileID.empty());
    EXPECT_FALSE(entries->front().EndTime.IsZero());
  }
}

}  // namespace
}  // namespace datatransfer::taskmanager
