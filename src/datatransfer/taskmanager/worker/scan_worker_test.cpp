#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "datatransfer/dao/file_transfer_task_dao.h"
#include "datatransfer/dao/scan_task_dao.h"
#include "datatransfer/model/task_id.h"
#include "datatransfer/taskmanager/policy/policy.h"
#include "datatransfer/taskmanager/test_support.h"
#include "datatransfer/taskmanager/worker/row_states.h"
#include "datatransfer/taskmanager/worker/scan_child.h"
#include "datatransfer/taskmanager/worker/workers.h"
#include "platform/eventbus/eventbus.h"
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
    EXPECT_TRUE(bus->Subscribe(kErrorNotifyTopic, [this](std::span<const std::any> args) {
      std::lock_guard lock(publishedMu);
      published.push_back(std::any_cast<base::Error>(args[0]));
    }));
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
                               std::move(chan), std::move(push), bus);
  }
  WorkerPtr downloadWorker(TaskChanPtr chan, ProcessSubTaskFunc push) {
    return NewDownloadScanWorker(base::Context(), zel, taskDao, downloadScans, std::move(chan),
                                 downloadPolicy, std::move(push), bus);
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
  std::map<std::string, model::TransferTask> filesByPath() {
    std::map<std::string, model::TransferTask> out;
    for (auto& f : files()) out[f.LocalPath] = f;
    return out;
  }
  std::vector<base::Error> notified() {
    std::lock_guard lock(publishedMu);
    return published;
  }
  // Empties both stores of rows and forgets what was told, for the next case of a table.
  void clearStores() {
    ASSERT_FALSE(taskDao->DeleteAll(dao::kDirectRowWrite, base::Context()));
    ASSERT_FALSE(downloadScans->DeleteAll(base::Context()));
    std::lock_guard lock(publishedMu);
    published.clear();
  }

  // What a folder download's scan left of each cloud child, by the last character of its file
  // ID: its local path, and what it became.
  enum class Became { File, Folder, Taken };
  using Children = std::map<char, std::pair<std::string, Became>>;
  // Runs the scan of a copy of `top` over the listing `pages`. Every child is the top-level
  // task's, and the folder's own row ends.
  Children scanDownload(const model::DownloadScanTask& top,
                        const std::vector<fakes::drive_service::Reply>& pages) {
    drive.service.Clear();
    drive.service.Script(pages);
    auto row = std::make_shared<model::DownloadScanTask>(top);
    EXPECT_FALSE(downloadScans->InsertScanTask(base::Context(), *row));
    run([&](auto ch, auto p) { return downloadWorker(ch, p); }, row);
    Children got;
    for (const auto& f : files()) {
      const bool taken = f.State == model::TaskStateFail;
      got[f.CloudFileID.back()] = {f.LocalPath, taken ? Became::Taken : Became::File};
      EXPECT_EQ(f.ParentTaskID, row->TaskID);
      EXPECT_EQ(f.Action, model::ActionDownload);
    }
    for (const auto& s : scans(downloadScans)) {
      EXPECT_NE(s.TaskID, row->TaskID) << "the folder's own row ends";
      got[s.CloudFileID.back()] = {s.LocalPath, Became::Folder};
    }
    return got;
  }

  std::vector<Task> announced;
  std::function<void(Worker&)> onChild;
  BusPtr bus = std::make_shared<platform::eventbus::EventBus>();
  std::mutex publishedMu;  // guards published
  std::vector<base::Error> published;
};

// A child the scan cannot take is a failed task of the folder, with a reason that shows what
// it was, in valid UTF-8.
void expectFailedChild(const std::map<std::string, model::TransferTask>& byPath,
                       const std::string& path, const base::Error& kind, const std::string& what,
                       const std::string& topID, model::TransferAction action) {
  SCOPED_TRACE(path);
  auto it = byPath.find(path);
  ASSERT_NE(it, byPath.end());
  const model::TransferTask& f = it->second;
  EXPECT_EQ(f.State, model::TaskStateFail);
  EXPECT_EQ(f.Action, action);
  EXPECT_EQ(f.ParentTaskID, topID);
  EXPECT_EQ(f.FailReason.rfind(kind.Text(), 0), 0u) << f.FailReason;
  EXPECT_NE(f.FailReason.find(what), std::string::npos) << f.FailReason;
  EXPECT_TRUE(base::text::ValidUTF8(f.LocalPath));
  EXPECT_TRUE(base::text::ValidUTF8(f.FailReason));
}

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
  // a.txt, c.txt through good.lnk, and out.lnk, refused.
  ASSERT_EQ(byPath.size(), 3u);
  expectFailedChild(byPath, root + "/out.lnk", ErrShortcutTargetOutside, "/etc/passwd", top->TaskID,
                    model::ActionUpload);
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
  EXPECT_EQ(files().size(), 3u);

  // The next two levels carry the top-level task's ID too.
  for (int level = 0; level < 2; ++level) {
    auto next = std::make_shared<model::UploadScanTask>(scans(uploadScans).at(0));
    run([&](auto c, auto p) { return uploadWorker(c, p); }, next);
  }
  EXPECT_TRUE(scans(uploadScans).empty());
  for (auto& f : files()) EXPECT_EQ(f.ParentTaskID, top->TaskID) << f.LocalPath;
  // b.txt, and c.txt again for its own folder (the shortcut put one into the top folder).
  EXPECT_EQ(files().size(), 5u);
}

// A shortcut in a subfolder leads anywhere inside the folder the user chose, as one in the top
// folder does: to a file in another subfolder it is one file task. One that leads outside, or
// to a folder that does not lie below it (which could lead back to it without end), is a
// failed child with the reason. Made runnable again, such a child is followed by the same rule.
TEST_F(ScanFixture, AShortcutInASubfolderLeadsAnywhereInsideTheChosenFolder) {
  namespace fs = std::filesystem;
  namespace lnk = platform::lnk::testing;
  const std::string root = local.Path("chosen");
  fs::create_directories(root + "/A");
  const std::string target = local.Write("chosen/B/t.txt", "target");
  const std::string outside = local.Write("outside.txt", "outside");
  writeBytes(root + "/A/s.lnk", lnk::makeLink(target));
  writeBytes(root + "/A/far.lnk", lnk::makeLink(outside));
  writeBytes(root + "/A/up.lnk", lnk::makeLink(root + "/B"));

  auto top = uploadRow(root);
  ASSERT_FALSE(uploadScans->InsertScanTask(base::Context(), *top));
  run([&](auto c, auto p) { return uploadWorker(c, p); }, top);
  std::shared_ptr<model::UploadScanTask> a;
  for (const auto& row : scans(uploadScans)) {
    if (row.LocalPath == root + "/A") a = std::make_shared<model::UploadScanTask>(row);
  }
  ASSERT_TRUE(a);
  announced.clear();
  run([&](auto c, auto p) { return uploadWorker(c, p); }, a);

  auto byPath = filesByPath();
  ASSERT_EQ(byPath.size(), 3u);
  ASSERT_TRUE(byPath.contains(target));
  const model::TransferTask& file = byPath[target];
  EXPECT_EQ(file.State, model::TaskStateNew);
  EXPECT_EQ(file.CloudFileName, "t.txt");
  EXPECT_EQ(file.Size, 6);
  EXPECT_EQ(file.ParentTaskID, top->TaskID);
  EXPECT_EQ(announced.size(), 1u) << "only the file task is announced";
  expectFailedChild(byPath, root + "/A/far.lnk", ErrShortcutTargetOutside,
                    "leads to \"" + outside + "\"", top->TaskID, model::ActionUpload);
  expectFailedChild(byPath, root + "/A/up.lnk", ErrShortcutTargetOutside,
                    "the folder \"" + root + "/B\"", top->TaskID, model::ActionUpload);
  EXPECT_TRUE(notified().empty());

  // Made runnable again: far.lnk, which leads inside now, may go as the file it leads to;
  // up.lnk stays refused with its reason.
  writeBytes(root + "/A/far.lnk", lnk::makeLink(target));
  model::TransferTask far = byPath[root + "/A/far.lnk"];
  ASSERT_EQ(RowStates::KindOf(far), RowKind::Refused);
  dao::UpdateTaskOption entry;
  EXPECT_EQ(RowStates::Recheck(far, entry).Text(), "");
  EXPECT_EQ(far.LocalPath, target);
  EXPECT_EQ(far.Size, 6);
  model::TransferTask up = byPath[root + "/A/up.lnk"];
  ASSERT_EQ(RowStates::KindOf(up), RowKind::Refused);
  EXPECT_EQ(RowStates::Recheck(up, entry).Text(), up.FailReason);
}

// What is neither a regular file nor a folder (a FIFO, a socket), and a name that is not UTF-8,
// become failed children; the regular file beside them is uploaded as ever.
TEST_F(ScanFixture, UploadScanRecordsEntriesItCannotTakeAsFailedChildren) {
  const std::string root = local.Path("odd");
  std::filesystem::create_directories(root);
  local.Write("odd/ok.txt", "ok");
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = root + "/sock";
  ASSERT_LT(sockPath.size(), sizeof(addr.sun_path));
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  local.Write("odd/caf\xe9.txt", "latin-1 name");

  auto top = uploadRow(root);
  ASSERT_FALSE(uploadScans->InsertScanTask(base::Context(), *top));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto row = std::make_shared<model::UploadScanTask>(*top);
    if (run > 0) {
      ASSERT_FALSE(uploadScans->InsertScanTask(base::Context(), *row));
    }
    announced.clear();
    this->run([&](auto c, auto p) { return uploadWorker(c, p); }, row);
    auto byPath = filesByPath();
    ASSERT_EQ(byPath.size(), 4u);
    EXPECT_EQ(byPath[root + "/ok.txt"].State, model::TaskStateNew);
    expectFailedChild(byPath, root + "/pipe", ErrLocalFileNotRegular, "FIFO", top->TaskID,
                      model::ActionUpload);
    expectFailedChild(byPath, root + "/sock", ErrLocalFileNotRegular, "socket", top->TaskID,
                      model::ActionUpload);
    expectFailedChild(byPath, root + "/\"caf\\xe9.txt\"", ErrLocalFileNameNotUTF8, "caf\\xe9.txt",
                      top->TaskID, model::ActionUpload);
    // Only the regular file is announced, and only by the first run; the row is done.
    EXPECT_EQ(announced.size(), run == 0 ? 1u : 0u);
    EXPECT_TRUE(scans(uploadScans).empty());
  }
  ::close(sock);
  EXPECT_TRUE(notified().empty());
}

// An entry whose information cannot be read is never silently left out. In a tree so deep that
// a folder's path passes the system's limit, the folder is a failed child of its parent, with the
// reason; the file beside it is uploaded as ever.
TEST_F(ScanFixture, AnEntryThatCannotBeExaminedIsAFailedChild) {
  // Folders nested until the path is 4,000 bytes, made through descriptors: 200-byte names.
  constexpr size_t kPathBytes = 4000;
  std::string parent = local.Path("deep");
  std::filesystem::create_directories(parent);
  base::fs::Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.Valid());
  while (parent.size() + 1 < kPathBytes) {
    const std::string name(std::min<size_t>(200, kPathBytes - parent.size() - 1), 'n');
    ASSERT_EQ(::mkdirat(dir.Get(), name.c_str(), 0700), 0);
    dir = base::fs::Fd(::openat(dir.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.Valid());
    parent += "/" + name;
  }
  // The folder's own path and that of a file in it can be named; a 200-byte name in it cannot.
  const std::string tooLong(200, 'z');
  ASSERT_GT(parent.size() + 1 + tooLong.size(), size_t{PATH_MAX});
  ASSERT_EQ(::mkdirat(dir.Get(), tooLong.c_str(), 0700), 0);
  local.Write(parent.substr(local.path().string().size() + 1) + "/ok.txt", "ok");

  auto row = uploadRow(parent);
  ASSERT_FALSE(uploadScans->InsertScanTask(base::Context(), *row));
  run([&](auto c, auto p) { return uploadWorker(c, p); }, row);
  auto byPath = filesByPath();
  ASSERT_EQ(byPath.size(), 2u);
  EXPECT_EQ(byPath[parent + "/ok.txt"].State, model::TaskStateNew);
  const model::TransferTask& failed = byPath[parent + "/" + tooLong];
  EXPECT_EQ(failed.State, model::TaskStateFail);
  EXPECT_EQ(failed.ParentTaskID, row->TaskID);
  EXPECT_EQ(
      failed.FailReason.rfind("LocalEntryUnreadable: lstat " + parent + "/" + tooLong + ": ", 0),
      0u);
  EXPECT_NE(failed.FailReason.find(std::generic_category().message(ENAMETOOLONG)),
            std::string::npos)
      << failed.FailReason;
  // Only the file is announced, and the folder's row is done.
  EXPECT_EQ(announced.size(), 1u);
  EXPECT_TRUE(scans(uploadScans).empty());
}

// A subfolder is looked at again by its own scan: one that is a symbolic link by then is left
// out, as its parent's scan leaves a link out, and so is one that is gone; one that cannot be
// opened as a folder for any other reason (something else at its name, a link above it) is a
// failed child of its tree with the reason, which a resolve looks at again. Either way nothing
// is made in the cloud, and the row is done.
TEST_F(ScanFixture, ASubfolderItsOwnScanCannotOpenIsNeverDroppedUnsaid) {
  namespace fs = std::filesystem;
  const std::string tree = local.Path("tree");
  struct Case {
    const char* name;
    std::string below;                            // the row's folder below the tree
    std::function<void(const std::string&)> put;  // what takes the folder's place
    std::string reason;                           // the failed child's; empty: left out
  };
  const std::string elsewhere = local.Path("elsewhere");
  fs::create_directories(elsewhere + "/mid/sub");
  local.Write("elsewhere/mid/sub/secret", "s");
  const std::vector<Case> cases = {
      {"a regular file", "sub", [](const std::string& at) { std::ofstream(at) << "f"; },
       "LocalFileNotRegular: " + base::text::Quote(tree + "/sub") +
           " is a regular file, not a folder"},
      {"a FIFO", "sub", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "LocalFileNotRegular: " + base::text::Quote(tree + "/sub") + " is a FIFO, not a folder"},
      {"a link above it", "mid/sub",
       [&](const std::string&) {
         fs::remove_all(tree + "/mid");
         fs::create_directory_symlink(elsewhere + "/mid", tree + "/mid");
       },
       base::fs::NotRegularFile(tree + "/mid", S_IFLNK).Text()},
      {"a link", "sub",
       [&](const std::string& at) { fs::create_directory_symlink(elsewhere + "/mid/sub", at); },
       ""},
      {"nothing", "sub", [](const std::string&) {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(taskDao->DeleteAll(dao::kDirectRowWrite, base::Context()));
    ASSERT_FALSE(uploadScans->DeleteAll(base::Context()));
    drive.service.Clear();
    fs::remove_all(tree);
    const std::string path = tree + "/" + c.below;
    local.Write("tree/" + c.below + "/inner.txt", "i");
    // The row its parent's scan stored.
    auto row = uploadRow(path);
    row->ParentTaskID = "top";
    row->LocalRootPath = tree;
    ASSERT_FALSE(uploadScans->InsertScanTask(base::Context(), *row));
    fs::remove_all(path);
    c.put(path);

    run([&](auto ch, auto p) { return uploadWorker(ch, p); }, row);
    auto byPath = filesByPath();
    if (c.reason.empty()) {
      EXPECT_TRUE(byPath.empty());
    } else {
      ASSERT_EQ(byPath.size(), 1u);
      expectFailedChild(byPath, path, ErrLocalFileNotRegular, c.reason, "top", model::ActionUpload);
      EXPECT_EQ(byPath[path].FailReason, c.reason);
      EXPECT_TRUE(byPath[path].IsDir);
      EXPECT_EQ(byPath[path].CloudParentFileID, kFolder);
      EXPECT_EQ(byPath[path].LocalRootPath, tree);
    }
    EXPECT_TRUE(scans(uploadScans).empty());
    EXPECT_TRUE(announced.empty());
    EXPECT_TRUE(drive.service.Requests().empty()) << "a cloud folder was made";
  }
  EXPECT_EQ(testsupport::ReadFile(elsewhere + "/mid/sub/secret"), "s");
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

TEST_F(ScanFixture, DownloadScanStoresEveryPage) {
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
}

// A cloud name that cannot be one local path element is refused, and a size no file can have
// fails: each becomes a failed child the app lists, a refused name also reaches "ErrorNotify";
// the safe folder and file go on, and the row ends. A second run records nothing twice.
TEST_F(ScanFixture, DownloadScanRecordsRefusedNamesAndSizesAsFailedChildren) {
  const std::string h = local.Path("h");
  std::filesystem::create_directories(h);
  std::filesystem::create_directories(local.Path("outside"));
  std::filesystem::create_directory_symlink(local.Path("outside"), h + "/evil");
  auto item = [](const std::string& name, const std::string& type, int64_t n,
                 const std::string& size) {
    return R"({"drive_id":"1","file_id":")" + std::string(39, 'b') + char('a' + n) +
           R"(","name":)" + name + R"(,"type":")" + type + R"(","size":)" + size + "}";
  };
  const std::string page =
      R"({"items":[)" + item(R"("..")", "file", 0, "1") + "," + item(R"("a/b")", "file", 1, "1") +
      "," + item(R"("")", "file", 2, "1") + "," + item(R"(".")", "folder", 3, "0") + "," +
      item(R"("nul\u0000x")", "file", 4, "1") + "," + item(R"("evil")", "folder", 5, "0") + "," +
      item(R"("huge")", "file", 6, "4611686018427387904") + "," +
      item(R"("negative")", "file", 7, "-5") + "," + item(R"("fine")", "file", 8, "3") + "," +
      R"({"name":"ok","type":"folder","file_id":")" + kFolder + R"(","drive_id":"1"}]})";
  auto hostile = downloadRow(h);
  ASSERT_FALSE(downloadScans->InsertScanTask(base::Context(), *hostile));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    drive.service.Script({JSONReply(page)});
    announced.clear();
    auto row = std::make_shared<model::DownloadScanTask>(*hostile);
    if (run > 0) {
      ASSERT_FALSE(downloadScans->InsertScanTask(base::Context(), *row));
    }
    this->run([&](auto c, auto p) { return downloadWorker(c, p); }, row);
    auto byPath = filesByPath();
    ASSERT_EQ(byPath.size(), 9u);
    for (const std::string& name : {std::string(".."), std::string("a/b"), std::string(),
                                    std::string("."), std::string("nul\0x", 5)}) {
      expectFailedChild(byPath, h + "/" + ShownName(name), ErrCloudFileNameRefused,
                        base::text::Quote(name), hostile->TaskID, model::ActionDownload);
    }
    // A local link at a child's name is refused for what it is.
    expectFailedChild(byPath, h + "/evil", ErrLocalFileNotRegular,
                      base::text::Quote(h + "/evil") + " is a symbolic link", hostile->TaskID,
                      model::ActionDownload);
    EXPECT_EQ(byPath[h + "/\"a\\x2fb\""].CloudFileID, std::string(39, 'b') + 'b');
    expectFailedChild(byPath, h + "/huge", policy::ErrFileSizeOutOfRange, "4611686018427387904",
                      hostile->TaskID, model::ActionDownload);
    expectFailedChild(byPath, h + "/negative", policy::ErrFileSizeOutOfRange, "-5", hostile->TaskID,
                      model::ActionDownload);
    // The refused size is kept apart from the totals.
    EXPECT_EQ(byPath[h + "/huge"].Size, 0);
    EXPECT_EQ(byPath[h + "/huge"].CloudFileSize, int64_t{1} << 62);
    EXPECT_EQ(byPath[h + "/fine"].State, model::TaskStateNew);
    EXPECT_TRUE(byPath[h + "/fine"].CompletedPartList.empty());
    // The safe folder is a scan row below the folder; it and the safe file are announced.
    EXPECT_EQ(announced.size(), 2u);
    auto rows = scans(downloadScans);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].LocalPath, h + "/ok");
    // Nothing was made outside the folder.
    EXPECT_TRUE(std::filesystem::is_empty(local.Path("outside")));
    // Each refused name was told once, escaped.
    std::vector<std::string> told;
    for (const auto& e : notified()) {
      EXPECT_TRUE(base::Is(e, ErrCloudFileNameRefused) || base::Is(e, ErrLocalFileNotRegular))
          << e.Text();
      EXPECT_TRUE(base::text::ValidUTF8(e.Text()));
      told.push_back(e.Text());
    }
    EXPECT_EQ(told.size(), 6u);
  }
  EXPECT_EQ(files().size(), 9u);
}

// A cloud child whose local name is taken by a symbolic link, a FIFO or a socket, or for a
// folder by a file, is a failed child whose reason names what stands there, told on
// "ErrorNotify"; nothing is made through it. A file where a file goes, and a folder where a
// folder goes, keep their children.
TEST_F(ScanFixture, ADownloadChildWhoseLocalNameIsTakenSaysByWhat) {
  namespace fs = std::filesystem;
  const std::string h = local.Path("taken");
  fs::create_directories(h + "/folder");
  fs::create_directories(local.Path("outside"));
  fs::create_directory_symlink(local.Path("outside"), h + "/dirlink");
  fs::create_symlink(h + "/file", h + "/filelink");  // leads inside the folder
  ASSERT_EQ(::mkfifo((h + "/pipe").c_str(), 0600), 0);
  local.Write("taken/file", "old");
  local.Write("taken/plain", "old");
  auto item = [](char id, const std::string& name, const std::string& type) {
    return R"({"drive_id":"1","file_id":")" + std::string(39, 'e') + id + R"(","name":")" + name +
           R"(","type":")" + type + R"(","size":)" + (type == "file" ? "1" : "0") + "}";
  };
  const std::string page = R"({"items":[)" + item('a', "dirlink", "folder") + "," +
                           item('b', "filelink", "file") + "," + item('c', "pipe", "file") + "," +
                           item('d', "plain", "folder") + "," + item('e', "pipe2", "folder") + "," +
                           item('f', "file", "file") + "," + item('g', "folder", "folder") + "]}";
  ASSERT_EQ(::mkfifo((h + "/pipe2").c_str(), 0600), 0);
  drive.service.Script({JSONReply(page)});
  auto row = downloadRow(h);
  ASSERT_FALSE(downloadScans->InsertScanTask(base::Context(), *row));
  run([&](auto c, auto p) { return downloadWorker(c, p); }, row);

  const auto q = [&](const std::string& name) { return base::text::Quote(h + "/" + name); };
  const std::map<std::string, std::string> refused = {
      {"dirlink", "LocalFileNotRegular: " + q("dirlink") +
                      " is a symbolic link, not a regular file or a folder"},
      {"filelink", "LocalFileNotRegular: " + q("filelink") +
                       " is a symbolic link, not a regular file or a folder"},
      {"pipe", "LocalFileNotRegular: " + q("pipe") + " is a FIFO, not a regular file or a folder"},
      {"plain", "LocalFileNotRegular: " + q("plain") + " is a regular file, not a folder"},
      {"pipe2", "LocalFileNotRegular: " + q("pipe2") + " is a FIFO, not a folder"},
  };
  auto byPath = filesByPath();
  ASSERT_EQ(byPath.size(), refused.size() + 1);
  for (const auto& [name, reason] : refused) {
    expectFailedChild(byPath, h + "/" + name, ErrLocalFileNotRegular, reason, row->TaskID,
                      model::ActionDownload);
    EXPECT_EQ(byPath[h + "/" + name].FailReason, reason);
  }
  EXPECT_EQ(byPath[h + "/file"].State, model::TaskStateNew);
  auto rows = scans(downloadScans);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].LocalPath, h + "/folder");
  EXPECT_EQ(announced.size(), 2u);
  EXPECT_EQ(notified().size(), refused.size());
  EXPECT_TRUE(fs::is_empty(local.Path("outside")));
}

// Two cloud children of one name (the service allows it under some name modes) never land on
// one local path, whatever their types and over the pages of one listing: a later one is a
// failed child of the folder, or under "auto_rename" takes the next free name, a real cloud
// name of that form counting as taken. A second run over the row gives every child the same
// path and records nothing twice.
TEST_F(ScanFixture, DownloadScanGivesEachCloudChildALocalPathOfItsOwn) {
  auto entry = [](char id, const std::string& name, const std::string& type) {
    return R"({"drive_id":"1","file_id":")" + std::string(39, 'c') + id + R"(","name":")" + name +
           R"(","type":")" + type + R"(","size":)" + (type == "file" ? "1" : "0") + "}";
  };
  const std::string page1 = R"({"items":[)" + entry('a', "a.txt", "file") + "," +
                            entry('d', "docs", "folder") + "," + entry('c', "a(1).txt", "file") +
                            R"(],"next_marker":"m1"})";
  const std::string page2 = R"({"items":[)" + entry('b', "a.txt", "file") + "," +
                            entry('e', "docs", "folder") + "," + entry('f', "docs", "file") +
                            R"(]})";
  using enum Became;
  struct Want {
    char id;
    std::string name;  // the local name below the folder
    Became kind;
  };
  const std::vector<Want> kept = {{'a', "a.txt", File},    {'d', "docs", Folder},
                                  {'c', "a(1).txt", File}, {'b', "a.txt", Taken},
                                  {'e', "docs", Taken},    {'f', "docs", Taken}};
  struct Case {
    std::string mode;
    std::vector<Want> want;
  };
  const std::vector<Case> cases = {
      {"", kept},
      {"refuse", kept},
      {"auto_rename",
       {{'a', "a.txt", File},
        {'d', "docs", Folder},
        {'c', "a(1).txt", File},
        {'b', "a(2).txt", File},
        {'e', "docs(1)", Folder},
        {'f', "docs(2)", File}}},
  };
  const std::string dir = local.Path("same");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_NO_FATAL_FAILURE(clearStores());
    auto top = downloadRow(dir);
    top->CheckNameMode = c.mode;
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      // Each cloud child as the scan left it: its local path and what it became.
      const Children got = scanDownload(*top, {JSONReply(page1), JSONReply(page2)});
      for (const auto& f : files()) {
        if (f.State != model::TaskStateFail) continue;
        EXPECT_EQ(f.FailReason.rfind(ErrCloudFileNameTaken.Text(), 0), 0u) << f.FailReason;
        EXPECT_NE(f.FailReason.find(base::text::Quote(model::BaseName(f.LocalPath))),
                  std::string::npos)
            << f.FailReason;
      }
      Children want;
      for (const auto& w : c.want) want[w.id] = {dir + "/" + w.name, w.kind};
      EXPECT_EQ(got, want);
    }
    // Each taken name was told once.
    size_t taken = 0;
    for (const auto& w : c.want) taken += w.kind == Taken;
    EXPECT_EQ(notified().size(), taken);
    for (const auto& e : notified()) EXPECT_TRUE(base::Is(e, ErrCloudFileNameTaken)) << e.Text();
  }
}

// A cloud child named as the temporary file of a sibling's download (its task ID is no secret)
// never lands there, as a file or as a folder. Within one page the file whose temporary name it
// is keeps its name wherever the page lists it, and the other child is a failed child whose
// reason says whose temporary name it is, or under "auto_rename" takes the next free name; over
// two pages the child stored first keeps its name and the later one is refused (or renamed)
// the same way. An item listed again keeps what it was given, and a second run over the row
// gives every child the same path and records nothing twice.
TEST_F(ScanFixture, NoCloudChildTakesTheTemporaryNameOfASiblingsDownload) {
  const std::string dir = local.Path("temp");
  const std::string fileID = std::string(39, 't') + 'a';
  const std::string temp = testing::DownloadTempName(dir + "/a.txt", fileID);
  const std::string suffix = ".download";
  ASSERT_TRUE(temp.ends_with(suffix)) << temp;
  const std::string tempRenamed = temp.substr(0, temp.size() - suffix.size()) + "(1)" + suffix;
  struct Layout {
    const char* name;
    std::vector<std::string> pages;  // the children of each page: 'a' a.txt, 's' the sibling
    bool fileKeepsItsName;
  };
  const std::vector<Layout> layouts = {
      {"the sibling first", {"sa"}, true},
      {"the file first", {"as"}, true},
      {"the file on the page before", {"a", "s"}, true},
      {"the sibling on the page before", {"s", "a"}, false},
      {"the file listed again", {"a", "as"}, true},
      {"the sibling listed again", {"s", "sa"}, false},
  };
  using enum Became;
  for (const std::string siblingType : {"file", "folder"}) {
    for (const std::string mode : {"", "auto_rename"}) {
      for (const Layout& layout : layouts) {
        SCOPED_TRACE(siblingType + " sibling, mode \"" + mode + "\", " + layout.name);
        ASSERT_NO_FATAL_FAILURE(clearStores());
        auto entry = [&](char child) {
          const bool file = child == 'a' || siblingType == "file";
          return R"({"drive_id":"1","file_id":")" +
                 (child == 'a' ? fileID : std::string(39, 't') + 's') + R"(","name":")" +
                 (child == 'a' ? std::string("a.txt") : temp) + R"(","type":")" +
                 (file ? "file" : "folder") + R"(","size":)" + (file ? "1" : "0") + "}";
        };
        std::vector<fakes::drive_service::Reply> replies;
        for (size_t p = 0; p < layout.pages.size(); ++p) {
          std::string items;
          for (char child : layout.pages[p]) items += (items.empty() ? "" : ",") + entry(child);
          const std::string next = p + 1 < layout.pages.size() ? "m" + std::to_string(p) : "";
          replies.push_back(
              JSONReply(R"({"items":[)" + items + R"(],"next_marker":")" + next + R"("})"));
        }
        const Became siblingKind = siblingType == "file" ? File : Folder;
        Children want;
        if (layout.fileKeepsItsName) {
          want['a'] = {dir + "/a.txt", File};
          want['s'] = mode.empty() ? std::pair(dir + "/" + temp, Taken)
                                   : std::pair(dir + "/" + tempRenamed, siblingKind);
        } else {
          want['s'] = {dir + "/" + temp, siblingKind};
          want['a'] =
              mode.empty() ? std::pair(dir + "/a.txt", Taken) : std::pair(dir + "/a(1).txt", File);
        }

        auto top = downloadRow(dir);
        top->CheckNameMode = mode;
        for (int run = 0; run < 2; ++run) {
          SCOPED_TRACE(run);
          EXPECT_EQ(scanDownload(*top, replies), want);
          for (const auto& f : files()) {
            if (f.State != model::TaskStateFail) continue;
            // Whose temporary name it is, or would be.
            EXPECT_EQ(f.FailReason.rfind(ErrCloudFileNameTaken.Text(), 0), 0u) << f.FailReason;
            for (const std::string& part : {std::string("temporary name"), base::text::Quote(temp),
                                            base::text::Quote("a.txt")}) {
              EXPECT_NE(f.FailReason.find(part), std::string::npos) << f.FailReason;
            }
          }
        }
        EXPECT_EQ(notified().size(), mode.empty() ? 1u : 0u);
      }
    }
  }
}

// A listing that does not move on fails its scan instead of going round for ever: a marker
// seen before, or a page with a marker that brings nothing new. What came before is stored and
// announced; the folder's row is failed with the error, so that no pass takes it up again (and
// stores its files again once they are downloaded), and the folder is a failed task of its tree
// that the app lists with that error.
TEST_F(ScanFixture, AFolderListingThatDoesNotMoveOnFailsItsScanOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> pages;
    size_t stored;
    std::string parentTaskID;  // a subfolder's row carries its tree's top-level ID
  };
  const std::vector<Case> cases = {
      {"marker again", {listPage(0, 2, "m1"), listPage(2, 2, "m2"), listPage(4, 2, "m1")}, 6, ""},
      {"same items again", {listPage(0, 2, "m1"), listPage(0, 2, "m2")}, 2, "top"},
      {"empty page with a marker", {listPage(0, 0, "m1")}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(taskDao->DeleteAll(dao::kDirectRowWrite, base::Context()));
    ASSERT_FALSE(downloadScans->DeleteAll(base::Context()));
    announced.clear();
    drive.service.Clear();
    std::vector<fakes::drive_service::Reply> replies;
    for (const auto& p : c.pages) replies.push_back(JSONReply(p));
    drive.service.Script(replies);
    auto row = downloadRow(local.Path("loop"));
    row->ParentTaskID = c.parentTaskID;
    ASSERT_FALSE(downloadScans->InsertScanTask(base::Context(), *row));
    run([&](auto ch, auto p) { return downloadWorker(ch, p); }, row);
    size_t lists = 0;
    for (const auto& r : drive.service.Requests()) lists += r.path == "/v2/file/list";
    EXPECT_EQ(lists, c.pages.size());
    EXPECT_NE(row->Error.find(ErrFolderListingLoop.Text()), std::string::npos) << row->Error;

    std::vector<model::TransferTask> failed;
    size_t listed = 0;
    for (auto& f : files()) {
      if (f.State == model::TaskStateFail) {
        failed.push_back(f);
      } else {
        ++listed;
      }
    }
    EXPECT_EQ(listed, c.stored);
    std::set<std::string> announcedFiles;  // a child listed again is announced again
    for (const Task& t : announced) announcedFiles.insert(std::get<TransferTaskPtr>(t)->TaskID);
    EXPECT_EQ(announcedFiles.size(), c.stored);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].LocalPath, row->LocalPath);
    EXPECT_EQ(failed[0].CloudFileID, kFolder);
    EXPECT_TRUE(failed[0].IsDir);
    EXPECT_EQ(failed[0].Action, model::ActionDownload);
    EXPECT_EQ(failed[0].ParentTaskID, c.parentTaskID.empty() ? row->TaskID : c.parentTaskID);
    EXPECT_EQ(failed[0].FailReason.rfind(ErrFolderListingLoop.Text(), 0), 0u)
        << failed[0].FailReason;

    auto rows = scans(downloadScans);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].State, model::TaskStateFail);
    EXPECT_EQ(rows[0].Error, failed[0].FailReason);
    for (model::TaskState pulled :
         {model::TaskStateProcessing, model::TaskStateNew, model::TaskStateRetry}) {
      dao::ListTaskOption option;
      option.SetState(pulled);
      EXPECT_TRUE(downloadScans->ListScanTask(base::Context(), option).value().empty());
    }
  }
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
