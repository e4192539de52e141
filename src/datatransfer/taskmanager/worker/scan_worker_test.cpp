#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/log/log.h"
#include "datatransfer/dao/file_transfer_task_dao.h"
#include "datatransfer/dao/scan_task_dao.h"
#include "datatransfer/taskmanager/policy/policy.h"
#include "datatransfer/taskmanager/test_support.h"
#include "datatransfer/taskmanager/worker/workers.h"
#include "platform/lnk/test_link.h"

namespace datatransfer::taskmanager::worker {
namespace {

using testing::FakeDrive;
using testing::JSONReply;
using testing::TempDir;

const std::string kFolder = std::string(40, 'd');

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Runs one row through a worker made by `make` and waits for it to be done. `onChild` sees
// every announced child, with the worker (so that it may stop it).
class ScanFixture : public ::testing::Test {
 protected:
  ScanFixture() {
    const auto log = base::log::GetDefaultLogger("");
    auto t = dao::NewTransferTaskDao(store.path().string(), log);
    auto u = dao::NewUploadScanTaskDao(store.path().string(), log);
    auto d = dao::NewDownloadScanTaskDao(store.path().string(), log);
    EXPECT_TRUE(t && u && d);
    taskDao = std::move(*t);
    EXPECT_TRUE(taskDao->GetStatistics(base::Context(), std::nullopt));
    uploadScans = std::move(*u);
    downloadScans = std::move(*d);
    // Folder creation answers 201.
    drive.service.SetDefault(JSONReply(R"({"file_id":")" + kFolder + R"(","type":"folder"})", 201));
  }

  using Maker = std::function<WorkerPtr(TaskChanPtr, ProcessSubTaskFunc)>;

  void run(const Maker& make, const Task& row) {
    auto chan = std::make_shared<TaskChan>(0);
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Worker* self = nullptr;
    WorkerPtr w = make(chan, [&](const Task& child) {
      announced.push_back(child);
      if (onChild) onChild(*self);
    });
    self = w.get();
    w->SetTaskCompleteCallback([&](const Task&, Worker*) {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
    w->Start();
    ASSERT_FALSE(chan->Send(base::Context(), row));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; }));
  }

  WorkerPtr uploadWorker(TaskChanPtr chan, ProcessSubTaskFunc push) {
    return NewUploadScanWorker(base::Context(), zel, taskDao, uploadScans, uploadPolicy,
                               std::move(chan), std::move(push), nullptr);
  }
  WorkerPtr downloadWorker(TaskChanPtr chan, ProcessSubTaskFunc push) {
    return NewDownloadScanWorker(base::Context(), zel, taskDao, downloadScans, std::move(chan),
                                 downloadPolicy, std::move(push), nullptr);
  }

  std::vector<model::TransferTask> files() {
    return taskDao->ListTransferTask(base::Context(), dao::ListTaskOption{}).value();
  }
  template <class Dao>
  auto scans(Dao& dao) {
    return dao->ListScanTask(base::Context(), dao::ListTaskOption{}).value();
  }

  TempDir store{"tm-store"};
  TempDir local{"tm-local"};
  FakeDrive drive;
  std::shared_ptr<zel::Zel> zel = drive.NewZel();
  std::shared_ptr<dao::FileTransferTaskDao> taskDao;
  UploadScanDaoPtr uploadScans;
  DownloadScanDaoPtr downloadScans;
  UploadPolicyPtr uploadPolicy = policy::NewFileUploadPolicy(zel, 4 * policy::MB, policy::GB);
  DownloadPolicyPtr downloadPolicy = policy::NewFileDownloadPolicy(4 * policy::MB);
  std::vector<Task> announced;
  std::function<void(Worker&)> onChild;
};

std::shared_ptr<model::UploadScanTask> uploadRow(const std::string& path) {
  auto row = std::make_shared<model::UploadScanTask>();
  row->LocalPath = path;
  row->CloudDriveID = "1";
  row->CloudParentFileID = kFolder;
  return row;
}

TEST_F(ScanFixture, UploadScanExpandsLevelsSkipsLinksAndFollowsOnlyInsideShortcuts) {
  namespace fs = std::filesystem;
  const std::string root = local.Path("root");
  fs::create_directories(root + "/sub/deeper");
  local.Write("root/a.txt", "a");
  local.Write("root/sub/b.txt", "bb");
  local.Write("root/sub/deeper/c.txt", "ccc");
  fs::create_symlink(root + "/a.txt", root + "/link");
  fs::create_directory_symlink(root + "/sub", root + "/linkdir");
  writeBytes(root + "/good.lnk", platform::lnk::testing::makeLink(root + "/sub/deeper/c.txt"));
  writeBytes(root + "/out.lnk", platform::lnk::testing::makeLink("/etc/passwd"));
  local.Write("root/bad.lnk", "not a shortcut");

  auto top = uploadRow(root);
  ASSERT_FALSE(uploadScans->InsertScanTask(base::Context(), *top));
  run([&](auto c, auto p) { return uploadWorker(c, p); }, top);

  std::map<std::string, model::TransferTask> byPath;
  for (auto& f : files()) byPath[f.LocalPath] = f;
  ASSERT_EQ(byPath.size(), 2u);  // a.txt, and c.txt through good.lnk
  ASSERT_TRUE(byPath.contains(root + "/a.txt"));
  ASSERT_TRUE(byPath.contains(root + "/sub/deeper/c.txt"));
  EXPECT_EQ(byPath[root + "/sub/deeper/c.txt"].CloudFileName, "c.txt");
  EXPECT_EQ(byPath[root + "/a.txt"].Size, 1);
  EXPECT_EQ(byPath[root + "/a.txt"].CloudParentFileID, kFolder);
  EXPECT_EQ(byPath[root + "/a.txt"].ParentTaskID, top->TaskID);
  auto rows = scans(uploadScans);
  ASSERT_EQ(rows.size(), 1u);  // the top row is gone, "sub" waits
  EXPECT_EQ(rows[0].LocalPath, root + "/sub");
  EXPECT_EQ(rows[0].ParentTaskID, top->TaskID);
  EXPECT_EQ(announced.size(), 3u);

  // A second expansion while the children are stored adds and announces nothing.
  announced.clear();
  auto again = uploadRow(root);
  ASSERT_FALSE(uploadScans->InsertScanTask(base::Context(), *again));
  run([&](auto c, auto p) { return uploadWorker(c, p); }, again);
  EXPECT_TRUE(announced.empty());
  EXPECT_EQ(scans(uploadScans).size(), 1u);
  EXPECT_EQ(files().size(), 2u);

  // The next two levels carry the top-level task's ID too.
  for (int level = 0; level < 2; ++level) {
    auto next = std::make_shared<model::UploadScanTask>(scans(uploadScans).at(0));
    run([&](auto c, auto p) { return uploadWorker(c, p); }, next);
  }
  EXPECT_TRUE(scans(uploadScans).empty());
  for (auto& f : files()) EXPECT_EQ(f.ParentTaskID, top->TaskID) << f.LocalPath;
  // b.txt, and c.txt again for its own folder (the shortcut put one into the top folder).
  EXPECT_EQ(files().size(), 4u);
}

TEST_F(ScanFixture, AStoppedUploadScanKeepsItsRowProcessing) {
  for (int i = 0; i < 5; ++i) local.Write("many/f" + std::to_string(i), "x");
  auto row = uploadRow(local.Path("many"));
  ASSERT_FALSE(uploadScans->InsertScanTask(base::Context(), *row));
  // Stopped at the folder "sub", announced while the files before it wait in their batch.
  local.Write("many/sub/x", "x");
  onChild = [](Worker& w) { w.Stop(); };
  run([&](auto c, auto p) { return uploadWorker(c, p); }, row);
  EXPECT_TRUE(files().empty());
  auto rows = scans(uploadScans);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    if (r.LocalPath == row->LocalPath) {
      EXPECT_EQ(r.State, model::TaskStateProcessing);
    }
  }
  // Expanded again, the row stores what is missing.
  onChild = nullptr;
  run([&](auto c, auto p) { return uploadWorker(c, p); },
      std::make_shared<model::UploadScanTask>(*row));
  EXPECT_EQ(files().size(), 5u);
}

std::string listPage(int first, int count, const std::string& next) {
  std::string items;
  for (int i = first; i < first + count; ++i) {
    if (!items.empty()) items += ",";
    items += R"({"drive_id":"1","file_id":")" + std::string(39, 'a') + char('a' + i % 26) +
             R"(","name":"f)" + std::to_string(i) + R"(","type":"file","size":)" +
             std::to_string(i) + "}";
  }
  return R"({"items":[)" + items + R"(],"next_marker":")" + next + R"("})";
}

std::shared_ptr<model::DownloadScanTask> downloadRow(const std::string& path) {
  auto row = std::make_shared<model::DownloadScanTask>();
  row->LocalPath = path;
  row->CloudDriveID = "1";
  row->CloudFileID = kFolder;
  return row;
}

TEST_F(ScanFixture, DownloadScanStoresEveryPageAndRefusesHostileNames) {
  const std::string items = R"({"items":[)"
                            R"({"name":"..","type":"file","size":1},)"
                            R"({"name":"a/b","type":"file","size":1},)"
                            R"({"name":"","type":"file","size":1},)"
                            R"({"name":".","type":"folder"},)"
                            R"({"name":"ok","type":"folder","file_id":")" +
                            kFolder + R"(","drive_id":"1"}]})";
  drive.service.Script({JSONReply(listPage(0, 100, "m1")), JSONReply(listPage(100, 100, "m2")),
                        JSONReply(listPage(200, 50, "")), JSONReply(items)});
  auto row = downloadRow(local.Path("dl"));
  ASSERT_FALSE(downloadScans->InsertScanTask(base::Context(), *row));
  run([&](auto c, auto p) { return downloadWorker(c, p); }, row);
  EXPECT_EQ(files().size(), 250u);
  EXPECT_EQ(announced.size(), 250u);
  EXPECT_TRUE(std::filesystem::is_directory(local.Path("dl")));
  EXPECT_TRUE(scans(downloadScans).empty());
  for (auto& f : files()) {
    EXPECT_EQ(f.Action, model::ActionDownload);
    EXPECT_EQ(f.ParentTaskID, row->TaskID);
  }

  // Hostile names are refused; the safe folder becomes a scan row below the folder.
  announced.clear();
  auto hostile = downloadRow(local.Path("h"));
  ASSERT_FALSE(downloadScans->InsertScanTask(base::Context(), *hostile));
  run([&](auto c, auto p) { return downloadWorker(c, p); }, hostile);
  ASSERT_EQ(announced.size(), 1u);
  auto rows = scans(downloadScans);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].LocalPath, local.Path("h") + "/ok");
  EXPECT_EQ(files().size(), 250u);
}

TEST_F(ScanFixture, AVanishedCloudFolderEndsItsScanRow) {
  drive.service.Script({JSONReply(R"({"code":"NotFound","message":"gone"})", 404)});
  auto row = downloadRow(local.Path("gone"));
  ASSERT_FALSE(downloadScans->InsertScanTask(base::Context(), *row));
  run([&](auto c, auto p) { return downloadWorker(c, p); }, row);
  EXPECT_TRUE(scans(downloadScans).empty());
  EXPECT_TRUE(files().empty());
}

}  // namespace
}  // namespace datatransfer::taskmanager::worker
