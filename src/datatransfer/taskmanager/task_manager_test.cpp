#include "datatransfer/taskmanager/task_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/json/parser.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "datatransfer/dao/file_transfer_task_dao.h"
#include "datatransfer/dao/history_dao.h"
#include "datatransfer/dao/scan_task_dao.h"
#include "datatransfer/log/log_worker.h"
#include "datatransfer/taskmanager/policy/policy.h"
#include "datatransfer/taskmanager/test_support.h"
#include "zel/errors.h"

namespace datatransfer::taskmanager {
namespace {

using testing::FakeDrive;
using testing::JSONReply;
using testing::TempDir;
using testing::WaitFor;
using namespace std::chrono_literals;

const std::string kFile = std::string(40, 'c');
const std::string kFolder = std::string(40, 'e');

class ManagerFixture : public ::testing::Test {
 protected:
  ManagerFixture() {
    // Every drive-service call fails unless a test scripts a reply: downloads never start.
    drive.service.SetDefault(JSONReply(R"({"code":"InternalError","message":"m"})", 500));
    hooks.newZel = [this](const std::string& d, const std::string& u, base::log::LoggerPtr) {
      return drive.NewZel(d, u);
    };
    hooks.clock = &clock;
    hooks.pullPeriod = 1h;  // passes come from signals only
  }

  TaskManagerPtr make() {
    auto m =
        NewTaskManager(base::Context(), "dom", "u1", data.path().string(), nullptr, 2, 2, hooks);
    EXPECT_TRUE(m) << (m ? "" : m.error().Text());
    return m ? *m : nullptr;
  }

  worker::TransferTaskPtr download(const std::string& name, int64_t size = 10) {
    auto t = std::make_shared<model::TransferTask>();
    t->LocalPath = data.Path("out/" + name);
    t->CloudDriveID = "1";
    t->CloudFileID = kFile;
    t->Size = size;
    t->CloudFileSize = size;
    return t;
  }

  std::vector<model::TransferTask> list(TaskManager& m, model::TransferAction a) {
    auto r = m.ListTransferTask(base::Context(), a, dao::ListTaskOption{});
    EXPECT_TRUE(r);
    return r ? r->Tasks : std::vector<model::TransferTask>{};
  }
  std::optional<model::TransferTask> row(TaskManager& m, const std::string& id) {
    for (auto& t : list(m, model::ActionDownload)) {
      if (t.TaskID == id) return t;
    }
    return std::nullopt;
  }

  TempDir data{"tm-data"};
  FakeDrive drive;
  base::FakeClock clock;
  TaskManagerHooks hooks;
};

TEST_F(ManagerFixture, IDsThatAreNotOneFolderNameAreRefused) {
  for (const std::string& bad :
       {std::string(), std::string(".."), std::string("a/b"), std::string("x\0y", 3)}) {
    EXPECT_FALSE(
        NewTaskManager(base::Context(), bad, "u1", data.path().string(), nullptr, 0, 0, hooks));
    EXPECT_FALSE(
        NewTaskManager(base::Context(), "dom", bad, data.path().string(), nullptr, 0, 0, hooks));
  }
  EXPECT_TRUE(std::filesystem::is_empty(data.path()));
}

// A local file that cannot be read and a download whose temporary file cannot be made reach
// ErrorNotify as the notices the application shows.
TEST_F(ManagerFixture, LocalFileFailuresReachErrorNotifyAsTheirNotices) {
  // Write-only, to root too; for anyone else a file without permissions will do.
  std::string unreadable = "/proc/sys/vm/compact_memory";
  if (::geteuid() != 0) {
    unreadable = data.Write("secret.bin", "x");
    ::chmod(unreadable.c_str(), 0);
  }
  if (const int fd = ::open(unreadable.c_str(), O_RDONLY); fd >= 0 || errno != EACCES) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no file that cannot be read here";
  }
  drive.service.SetResponder([](const fakes::drive_service::RecordedRequest& r)
                                 -> std::optional<fakes::drive_service::Reply> {
    if (r.path == "/v2/file/get_download_url") {
      return JSONReply(R"({"url":"http://127.0.0.1:9/f?x-ymt-expires=4102444800"})");
    }
    return std::nullopt;
  });
  auto m = make();
  std::mutex mu;
  std::vector<std::string> notices;
  m->RegisterErrorNotifyFunc([&](const base::Error& e) {
    std::lock_guard lock(mu);
    notices.push_back(e.Text());
  });
  auto up = std::make_shared<model::TransferTask>();
  up->LocalPath = unreadable;
  up->Size = 1;
  up->CloudDriveID = "1";
  up->CloudParentFileID = kFolder;
  ASSERT_FALSE(m->CreateUploadTransferTask(base::Context(), up));
  // Its folder is not there: the temporary file beside it cannot be made.
  ASSERT_FALSE(m->CreateDownloadTransferTask(base::Context(), download("missing/b.bin")));
  auto count = [&](const std::string& text) {
    std::lock_guard lock(mu);
    return std::count(notices.begin(), notices.end(), text);
  };
  EXPECT_TRUE(WaitFor([&] { return count("LocalFileNoPermission") == 1; }));
  EXPECT_TRUE(WaitFor([&] { return count("LocalFileNoExisted") == 1; }));
  m->StopProcessTask();
}

TEST_F(ManagerFixture, AFailedDownloadIsRetriedAfterFiveTenTwentySecondsThenFails) {
  // The row shows its attempt counted while that attempt's run still unwinds, and a pass that
  // meets the run leaves the row to the next one. A short tick stands for the scheduler's own,
  // so that a signal sent in that window is not the last pass; the injected clock still says
  // when the row is due, so no tick runs it early.
  hooks.pullPeriod = 20ms;
  auto m = make();
  std::mutex mu;
  std::vector<model::TaskState> published;
  const RegistrationID reg = m->RegisterProgressEvent([&](const model::TaskSnapshotPtr& t) {
    std::lock_guard lock(mu);
    published.push_back(t->State);
  });
  auto t = download("a.bin");
  ASSERT_FALSE(m->CreateDownloadTransferTask(base::Context(), t));
  const std::string id = t->TaskID;
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(m->CreateDownloadTransferTask(base::Context(), download("a.bin")),
            dao::ErrorTaskAlreadyExisted);

  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto ranAt = clock.Now();  // the clock stands still while the attempt runs
    ASSERT_TRUE(WaitFor([&] {
      auto r = row(*m, id);
      return r && r->RetriedCount == attempt;
    }));
    auto r = *row(*m, id);
    EXPECT_EQ(r.State, model::TaskStateRetry);
    const auto delay = std::chrono::seconds(5 << (attempt - 1));
    EXPECT_EQ(r.NextRetryTime.instant, base::FromSysTime(ranAt + delay));
    // Not due yet: a pass leaves it alone.
    clock.Advance(delay);
    ASSERT_FALSE(m->ResolveAllFailedTask(base::Context(), model::ActionDownload));  // a signal
    EXPECT_FALSE(WaitFor([&] { return row(*m, id)->RetriedCount != attempt; }, 100ms));
    clock.Advance(1s);
    ASSERT_FALSE(m->ResolveAllFailedTask(base::Context(), model::ActionDownload));
  }
  ASSERT_TRUE(WaitFor([&] { return row(*m, id)->State == model::TaskStateFail; }));
  EXPECT_FALSE(row(*m, id)->FailReason.empty());
  {
    std::lock_guard lock(mu);
    EXPECT_GE(published.size(), 4u);  // begin and the decision of each attempt at least
  }

  // Resolved: waiting again with its attempts back.
  ASSERT_FALSE(m->ResolveFailedTask(base::Context(), model::ActionDownload, id));
  ASSERT_TRUE(WaitFor([&] { return row(*m, id)->RetriedCount == 1; }));
  m->UnregisterProgressEvent(reg);
  size_t seen;
  {
    std::lock_guard lock(mu);
    seen = published.size();
  }
  clock.Advance(1h);
  ASSERT_FALSE(m->ResolveAllFailedTask(base::Context(), model::ActionDownload));
  ASSERT_TRUE(WaitFor([&] { return row(*m, id)->RetriedCount == 2; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(published.size(), seen);  // nothing reaches an unregistered subscriber
}

TEST_F(ManagerFixture, PauseResumeCancelAndStatistics) {
  auto m = make();
  ASSERT_FALSE(m->PauseAllTransferTask(base::Context(), model::ActionDownload));
  auto a = download("a.bin", 100);
  auto b = download("b.bin", 200);
  ASSERT_FALSE(m->CreateDownloadTransferTask(base::Context(), a));
  ASSERT_FALSE(m->CreateDownloadTransferTask(base::Context(), b));
  // Stored paused while the side is paused as a whole; nothing runs them.
  for (auto& t : list(*m, model::ActionDownload)) EXPECT_EQ(t.Paused, 1);
  const auto stats = m->GetStatistics(model::ActionDownload);
  EXPECT_EQ(stats.TaskCount, 2);
  EXPECT_EQ(stats.TotalSize, 300);
  EXPECT_EQ(stats.GetProgress(), 0);
  EXPECT_EQ(drive.service.RequestCount(), 0u);

  // Unknown IDs: pause fails, cancel succeeds; other actions do nothing.
  EXPECT_EQ(m->PauseTransferTask(base::Context(), model::ActionDownload, "nope"),
            dao::ErrorTaskNotFound);
  EXPECT_FALSE(m->CancelTransferTask(base::Context(), model::ActionDownload, "nope"));
  EXPECT_FALSE(m->PauseTransferTask(base::Context(), model::TransferAction{0}, "nope"));

  ASSERT_FALSE(m->CancelTransferTask(base::Context(), model::ActionDownload, a->TaskID));
  ASSERT_EQ(list(*m, model::ActionDownload).size(), 1u);
  EXPECT_EQ(m->GetStatistics(model::ActionDownload).TaskCount, 1);

  // One resume runs that task; it fails against the service and waits for its retry.
  ASSERT_FALSE(m->ResumeTransferTask(base::Context(), model::ActionDownload, b->TaskID));
  ASSERT_TRUE(WaitFor([&] { return row(*m, b->TaskID)->RetriedCount == 1; }));
  EXPECT_EQ(row(*m, b->TaskID)->Paused, 0);
  ASSERT_FALSE(m->PauseTransferTask(base::Context(), model::ActionDownload, b->TaskID));
  EXPECT_EQ(row(*m, b->TaskID)->Paused, 1);
  ASSERT_FALSE(m->CancelAllTransferTask(base::Context(), model::ActionDownload));
  EXPECT_TRUE(list(*m, model::ActionDownload).empty());
  EXPECT_EQ(m->GetStatistics(model::ActionDownload).GetProgress(), 100);
}

// A size no file of the service has is refused when the task is made, in both directions, and
// a stored row with one (from an engine without that check) fails when a worker takes it up
// instead of planning parts without end.
TEST_F(ManagerFixture, ATaskWhoseSizeNoFileCanHaveFailsBeforeAnyPartIsPlanned) {
  const int64_t huge = int64_t{1} << 62;
  {
    auto dao =
        dao::NewTransferTaskDao(data.Path("dom/u1/download"), base::log::GetDefaultLogger(""));
    ASSERT_TRUE(dao);
    auto old = download("stored.bin", huge);
    old->Action = model::ActionDownload;
    ASSERT_FALSE((*dao)->InsertTransferTask(base::Context(), *old));
  }
  auto m = make();
  auto refused = download("new.bin", huge);
  EXPECT_TRUE(base::Is(m->CreateDownloadTransferTask(base::Context(), refused),
                       policy::ErrFileSizeOutOfRange));
  auto up = std::make_shared<model::TransferTask>();
  up->LocalPath = data.Write("up.bin", "x");
  up->Size = -1;
  up->CloudDriveID = "1";
  up->CloudParentFileID = kFolder;
  EXPECT_TRUE(
      base::Is(m->CreateUploadTransferTask(base::Context(), up), policy::ErrFileSizeOutOfRange));
  EXPECT_TRUE(list(*m, model::ActionUpload).empty());

  ASSERT_TRUE(WaitFor([&] {
    auto rows = list(*m, model::ActionDownload);
    return rows.size() == 1 && rows[0].State == model::TaskStateFail;
  }));
  const auto r = list(*m, model::ActionDownload)[0];
  EXPECT_EQ(r.LocalPath, data.Path("out/stored.bin"));
  EXPECT_EQ(r.FailReason.rfind("ErrFileSizeOutOfRange", 0), 0u) << r.FailReason;
  EXPECT_EQ(r.RetriedCount, 0);
  EXPECT_EQ(drive.service.RequestCount(), 0u);  // nothing was asked of the service
}

TEST_F(ManagerFixture, CancellingAFolderTaskEndsItsScanAndItsChildren) {
  auto m = make();
  ASSERT_FALSE(m->PauseAllTransferTask(base::Context(), model::ActionDownload));
  auto folder = std::make_shared<model::DownloadScanTask>();
  folder->LocalPath = data.Path("out/folder");
  folder->CloudDriveID = "1";
  folder->CloudFileID = kFolder;
  ASSERT_FALSE(m->CreateDownloadTransferTask(base::Context(), folder));
  const std::string topID = folder->GetTaskID();
  for (std::string name : {"x", "y"}) {
    auto child = download("folder/" + name);
    child->ParentTaskID = topID;
    ASSERT_FALSE(m->CreateDownloadTransferTask(base::Context(), child));
  }
  auto other = download("other");
  ASSERT_FALSE(m->CreateDownloadTransferTask(base::Context(), other));

  ASSERT_FALSE(m->CancelTransferTask(base::Context(), model::ActionDownload, topID));
  auto rest = list(*m, model::ActionDownload);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].TaskID, other->TaskID);
  auto scans =
      dao::NewDownloadScanTaskDao(data.Path("dom/u1/download"), base::log::GetDefaultLogger(""));
  ASSERT_TRUE(scans);
  EXPECT_TRUE((*scans)->ListScanTask(base::Context(), dao::ListTaskOption{}).value().empty());
}

TEST_F(ManagerFixture, ErrorsTheUserShouldSeeReachTheErrorSubscribers) {
  auto m = make();
  std::mutex mu;
  std::vector<base::Error> errors;
  const RegistrationID reg = m->RegisterErrorNotifyFunc([&](const base::Error& e) {
    std::lock_guard lock(mu);
    errors.push_back(e);
  });
  drive.service.SetDefault(JSONReply(R"({"code":"QuotaExhausted","message":"m"})", 400));
  ASSERT_FALSE(m->CreateDownloadTransferTask(base::Context(), download("q.bin")));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return !errors.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(base::Is(errors[0], zel::ErrQuotaExhausted)) << errors[0].Text();
  }
  // Not under `mu`: a publish that is under way takes it, and the unregister waits for that.
  m->UnregisterErrorNotifyFunc(reg);
}

TEST_F(ManagerFixture, AHalfBuiltManagerIsStoppedAndTheNextAttemptBuildsAfresh) {
  // A file where the upload side's folder should be: the download side is built first, then
  // the upload side fails.
  std::filesystem::create_directories(data.Path("dom/u1"));
  data.Write("dom/u1/upload", "in the way");
  auto failed =
      NewTaskManager(base::Context(), "dom", "u1", data.path().string(), nullptr, 2, 2, hooks);
  ASSERT_FALSE(failed);
  std::filesystem::remove(data.Path("dom/u1/upload"));
  auto m = make();
  ASSERT_TRUE(m);
  auto t = download("after.bin");
  ASSERT_FALSE(m->CreateDownloadTransferTask(base::Context(), t));
  ASSERT_TRUE(WaitFor([&] { return row(*m, t->TaskID)->RetriedCount == 1; }));
  // One set of schedulers ran it: one attempt, not two.
  EXPECT_FALSE(WaitFor([&] { return row(*m, t->TaskID)->RetriedCount > 1; }, 100ms));
}

TEST_F(ManagerFixture, TheFactoryBuildsOneManagerPerUserAndStoresNoFailedOne) {
  TaskMangerFactory factory;
  factory.SetHooks(hooks, base::log::GetDefaultLogger(""), data.path().string());
  auto a = factory.getTaskManager("dom", "u1");
  auto b = factory.getTaskManager("dom", "u1");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_FALSE(factory.getTaskManager("dom", ".."));
  EXPECT_FALSE(factory.getTaskManager("dom", ".."));
  factory.stopAllTaskManager();
}

TEST_F(ManagerFixture, TheProgressEventQueueOfEachSideByAction) {
  auto m = make();
  const auto up = m->GetProgressEventChan(model::ActionUpload);
  const auto down = m->GetProgressEventChan(model::ActionDownload);
  ASSERT_TRUE(up && down);
  EXPECT_NE(up, down);
  EXPECT_EQ(m->GetProgressEventChan(model::TransferAction{0}), down);
  EXPECT_EQ(m->GetProgressEventChan(model::ActionUpload), up) << "the same queue every time";
}

// Lines of a JSON-lines log file whose "Message" is `message`.
std::vector<base::json::Value> records(const std::filesystem::path& file,
                                       std::string_view message) {
  std::vector<base::json::Value> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto v = base::json::Parse(line);
    if (!v) continue;
    const auto* m = v->Find("Message");
    if (m && m->IsString() && m->text() == message) out.push_back(std::move(*v));
  }
  return out;
}

// A manager the factory builds logs through the logger factory's unnamed logger, into the file
// shared by every task manager, and not into the main log.
TEST_F(ManagerFixture, AManagersRecordsGoToTheTaskManagersFileNotToTheMainLog) {
  TempDir logs{"tm-logs"};
  const auto mainLogger = base::log::detail::defaultLogger();
  struct Restore {
    base::log::LoggerPtr logger;
    ~Restore() { base::log::SetDefaultLogger(logger); }
  } restore{mainLogger};
  auto& worker = log::GetKsvLogWorker();
  worker.SetLogLevel("debug");
  worker.SetLogPath(logs.Path("datatransfer"));
  worker.InitLogger();

  TaskMangerFactory factory;
  factory.SetHooks(hooks, nullptr, data.path().string());
  auto m = factory.getTaskManager("dom", "u1");
  ASSERT_TRUE(m);
  // The service refuses the upload: its callbacks log the begin and the failure.
  auto t = std::make_shared<model::TransferTask>();
  t->LocalPath = data.Write("refused.txt", "refused");
  t->Size = 7;
  t->CloudDriveID = "1";
  t->CloudParentFileID = kFolder;
  ASSERT_FALSE((*m)->CreateUploadTransferTask(base::Context(), t));
  const auto managers = logs.path() / "datatransfer_.log";
  ASSERT_TRUE(WaitFor([&] { return !records(managers, "OnTaskCanceled").empty(); }));
  factory.stopAllTaskManager();

  const auto warning = records(managers, "OnTaskCanceled")[0];
  EXPECT_EQ(warning.Find("Level")->text(), "WARN");
  EXPECT_EQ(warning.Find("TaskID")->text(), t->TaskID);
  EXPECT_TRUE(warning.Find("error"));
  const auto begins = records(managers, "OnUploadBegin");
  ASSERT_FALSE(begins.empty());
  const auto* task = begins[0].Find("Task");
  ASSERT_TRUE(task && task->Find("LocalPath")) << "the record carries the whole task";
  EXPECT_EQ(task->Find("LocalPath")->text(), t->LocalPath);
  EXPECT_EQ(task->Find("TaskID")->text(), t->TaskID);

  const auto main = logs.path() / "datatransfer.log";
  for (const char* message : {"OnTaskCanceled", "OnUploadBegin"}) {
    EXPECT_TRUE(records(main, message).empty()) << message;
  }
}

// Two pairs whose IDs joined with "#" read alike are two users, each with a manager (and so
// tasks) of its own.
TEST_F(ManagerFixture, PairsThatJoinAlikeGetManagersOfTheirOwn) {
  TaskMangerFactory factory;
  factory.SetHooks(hooks, nullptr, data.path().string());
  auto victim = factory.getTaskManager("d", "x#v");
  auto other = factory.getTaskManager("d#x", "v");
  ASSERT_TRUE(victim && other);
  EXPECT_NE(victim->get(), other->get());
  EXPECT_EQ((*other)->DomainID(), "d#x");
  ASSERT_FALSE((*victim)->CreateDownloadTransferTask(base::Context(), download("v.bin")));
  EXPECT_EQ(list(**victim, model::ActionDownload).size(), 1u);
  EXPECT_TRUE(list(**other, model::ActionDownload).empty());
  ASSERT_FALSE((*other)->CancelAllTransferTask(base::Context(), model::ActionDownload));
  EXPECT_EQ(list(**victim, model::ActionDownload).size(), 1u);
  factory.stopAllTaskManager();
}

}  // namespace
}  // namespace datatransfer::taskmanager
