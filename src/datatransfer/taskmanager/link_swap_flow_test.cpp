// Folder transfers in a local folder that others may write into, and of a cloud folder that
// others may add to, against a drive service and object storage faked on loopback: entries
// that someone replaces with symbolic links after the folder's scan are never followed, so that
// no upload reads, and no download writes, outside the folder the user chose; and no cloud
// child, however it is named, is written over the file of another.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "base/fs/fs.h"
#include "datatransfer/dao/history_dao.h"
#include "datatransfer/model/task_id.h"
#include "datatransfer/singlefiletransfer/zel/download/downloader.h"
#include "datatransfer/taskmanager/task_manager.h"
#include "datatransfer/taskmanager/test_support.h"
#include "fakes/drive_model/drive_model.h"
#include "fakes/object_storage/fake_object_storage.h"

namespace datatransfer::taskmanager {
namespace {

namespace sfs = std::filesystem;
using testing::FakeDrive;
using testing::TempDir;
using testing::WaitFor;
using namespace std::chrono_literals;

// The ways a download child's row goes by a cancel: its own, its folder's task's, every row's.
enum class CancelBy { File, Folder, All };
constexpr std::pair<const char*, CancelBy> kCancels[] = {{"the file's task", CancelBy::File},
                                                         {"the folder's task", CancelBy::Folder},
                                                         {"every download", CancelBy::All}};

// One user's engine whose schedulers tick every 20 ms, its retry delays on an injected clock.
struct Swap {
  Swap() {
    model.strict = true;
    model.objectStorage = &storage;
    auto made =
        NewTaskManager(base::Context(), "dom", "u1", data.Path("store"), nullptr, 2, 2, hooks);
    EXPECT_TRUE(made) << made.error().Text();
    if (made) m = *made;
  }
  ~Swap() {
    if (m) m->StopProcessTask();
  }

  // The rows of the side by local path, and as a test failure shows them.
  std::map<std::string, model::TransferTask> Rows(model::TransferAction a) {
    return testing::RowsByPath(*m, a);
  }
  std::string Shown(model::TransferAction a) { return testing::ShownRows(*m, a); }
  // Whether every path of `failed` has failed for good with its reason (its retries passed on
  // the clock) and no row but those is left.
  bool OnlyFailed(model::TransferAction a, const std::map<std::string, std::string>& failed) {
    clock.Advance(30s);
    const auto rows = Rows(a);
    if (rows.size() != failed.size()) return false;
    for (const auto& [path, reason] : failed) {
      const auto it = rows.find(path);
      if (it == rows.end() || it->second.State != model::TaskStateFail ||
          !it->second.FailReason.starts_with(reason)) {
        return false;
      }
    }
    return true;
  }
  // A private folder of the user (0700), with files of their own (0600).
  std::string Private(const std::string& name, const std::map<std::string, std::string>& files) {
    for (const auto& [file, bytes] : files) (void)data.Write(name + "/" + file, bytes);
    ::chmod(data.Path(name).c_str(), 0700);
    return data.Path(name);
  }
  // What a folder holds, its subfolders too: each file's path below it and bytes.
  static std::map<std::string, std::string> Holds(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : sfs::recursive_directory_iterator(folder)) {
      if (!e.is_regular_file()) continue;
      out[sfs::relative(e.path(), folder).string()] = testsupport::ReadFile(e.path());
    }
    return out;
  }
  // Starts the folder download of the cloud folder `id` into `local`, its file tasks held
  // paused.
  void DownloadPaused(const std::string& id, const std::string& local) {
    ASSERT_FALSE(m->PauseAllTransferTask(base::Context(), model::ActionDownload));
    auto scan = std::make_shared<model::DownloadScanTask>();
    scan->LocalPath = local;
    scan->CloudDriveID = "1";
    scan->CloudFileID = id;
    ASSERT_FALSE(m->CreateDownloadTransferTask(base::Context(), scan));
  }
  // Cancels the download child `row` by `how`.
  void Cancel(CancelBy how, const model::TransferTask& row) {
    const base::Context ctx;
    switch (how) {
      case CancelBy::File:
        ASSERT_FALSE(m->CancelTransferTask(ctx, model::ActionDownload, row.TaskID));
        break;
      case CancelBy::Folder:
        ASSERT_FALSE(m->CancelTransferTask(ctx, model::ActionDownload, row.ParentTaskID));
        break;
      case CancelBy::All:
        ASSERT_FALSE(m->CancelAllTransferTask(ctx, model::ActionDownload));
        break;
    }
  }
  // Every part body the storage holds.
  std::vector<std::string> PartBodies() {
    std::vector<std::string> uploads;
    {
      std::lock_guard lock(model.mu);
      for (const auto& [id, u] : model.uploads) uploads.push_back(id);
    }
    std::vector<std::string> bodies;
    for (const std::string& id : uploads) bodies.push_back(model.PartsOf(id));
    return bodies;
  }

  TempDir data{"tm-swap"};
  FakeDrive drive;
  fakes::object_storage::FakeObjectStorage storage;
  fakes::drive_model::DriveModel model{drive.service};
  base::FakeClock clock;
  TaskManagerHooks hooks = drive.Hooks(20ms, &clock);
  TaskManagerPtr m;  // last: stopped first
};

// After the scan of a folder upload, a child is replaced by a link to a private file of the
// same size, and a subfolder by a link to a private folder holding a file of its child's name
// and size. Both fail with the scan's reason for links, nothing of the private files reaches
// the storage, and the other child is uploaded.
TEST(LinkSwapFlow, AnUploadReadsNothingThroughALinkPutBelowTheChosenFolder) {
  Swap f;
  ASSERT_TRUE(f.m);
  const std::string tree = f.data.Path("tree");
  (void)f.data.Write("tree/key", std::string(24, 'k'));
  (void)f.data.Write("tree/sub/inner", std::string(16, 'i'));
  (void)f.data.Write("tree/kept", "kept");
  const std::string key = "-----PRIVATE KEY 0600--\n";
  const std::string inner = "private folder's file";
  ASSERT_EQ(key.size(), 24u);
  const std::string keys = f.Private("keys", {{"id", key}});
  const std::string home = f.Private("home", {{"inner", inner.substr(0, 16)}});

  ASSERT_FALSE(f.m->PauseAllTransferTask(base::Context(), model::ActionUpload));
  auto scan = std::make_shared<model::UploadScanTask>();
  scan->LocalPath = tree;
  scan->CloudDriveID = "1";
  scan->CloudParentFileID = "root";
  ASSERT_FALSE(f.m->CreateUploadTransferTask(base::Context(), scan));
  ASSERT_TRUE(WaitFor([&] { return f.Rows(model::ActionUpload).size() == 3; }));

  sfs::remove(tree + "/key");
  sfs::create_symlink(keys + "/id", tree + "/key");
  sfs::remove_all(tree + "/sub");
  sfs::create_symlink(home, tree + "/sub");
  ASSERT_FALSE(f.m->ResumeAllTransferTask(base::Context(), model::ActionUpload));

  const std::map<std::string, std::string> failed = {
      {tree + "/key", base::fs::NotRegularFile(tree + "/key", S_IFLNK).Text()},
      {tree + "/sub/inner", base::fs::NotRegularFile(tree + "/sub", S_IFLNK).Text()}};
  EXPECT_TRUE(WaitFor([&] { return f.OnlyFailed(model::ActionUpload, failed); }, 20s))
      << f.Shown(model::ActionUpload);
  EXPECT_EQ(f.model.Completed(), (std::map<std::string, std::string>{{"kept", "kept"}}));
  for (const std::string& body : f.PartBodies()) {
    EXPECT_EQ(body.find(key), std::string::npos) << body;
    EXPECT_EQ(body.find(inner.substr(0, 16)), std::string::npos) << body;
  }
}

// After the scan of a folder download, its local subfolder is replaced by a link to a private
// folder that holds a file of the name of a cloud child. The children below the link fail with
// a reason that says so, the private folder is left as it was (no file replaced, none added),
// and the other child is downloaded.
TEST(LinkSwapFlow, ADownloadWritesNothingThroughALinkPutBelowTheChosenFolder) {
  Swap f;
  ASSERT_TRUE(f.m);
  const std::string dl = f.model.Add("root", "dl", "folder", 0, std::nullopt);
  const std::string sub = f.model.Add(dl, "sub", "folder", 0, std::nullopt);
  (void)f.model.Add(sub, "authorized_keys", "file", 40, std::nullopt);
  (void)f.model.Add(sub, "new.txt", "file", 8, std::nullopt);
  (void)f.model.Add(dl, "top.txt", "file", 5, std::nullopt);
  const std::string ssh = f.Private("ssh", {{"authorized_keys", "the user's own key\n"}});
  const auto before = Swap::Holds(ssh);
  const std::string local = f.data.Path("shared/dl");

  ASSERT_NO_FATAL_FAILURE(f.DownloadPaused(dl, local));
  ASSERT_TRUE(WaitFor([&] {
    return f.Rows(model::ActionDownload).size() == 3 && sfs::is_directory(local + "/sub");
  }));

  sfs::remove_all(local + "/sub");
  sfs::create_symlink(ssh, local + "/sub");
  ASSERT_FALSE(f.m->ResumeAllTransferTask(base::Context(), model::ActionDownload));

  const std::string reason = singlefiletransfer::zel::download::ErrLocalFolderReplaced.Text();
  const std::map<std::string, std::string> failed = {{local + "/sub/authorized_keys", reason},
                                                     {local + "/sub/new.txt", reason}};
  EXPECT_TRUE(WaitFor([&] { return f.OnlyFailed(model::ActionDownload, failed); }, 20s))
      << f.Shown(model::ActionDownload);
  EXPECT_EQ(Swap::Holds(ssh), before);
  EXPECT_EQ(testsupport::ReadFile(local + "/top.txt"), "zzzzz");
}

// The folder a download makes inside the chosen one is below the chosen one too: replaced by
// a link to a private folder holding files of the cloud children's names, after the scan or
// before the task is made, it leads nothing there. After the scan the children fail with the
// downloader's reason; at the start the folder fails with what stands at its name. The
// private folder is left as it was.
TEST(LinkSwapFlow, ADownloadsOwnTopFolderIsNeverFollowed) {
  for (const bool atStart : {false, true}) {
    SCOPED_TRACE(atStart ? "link there at the start" : "link put there after the scan");
    Swap f;
    ASSERT_TRUE(f.m);
    const std::string top = f.model.Add("root", "top", "folder", 0, std::nullopt);
    const std::string sub = f.model.Add(top, "sub", "folder", 0, std::nullopt);
    (void)f.model.Add(top, "x.txt", "file", 6, std::nullopt);
    (void)f.model.Add(sub, "y.txt", "file", 7, std::nullopt);
    const std::string home =
        f.Private("home", {{"x.txt", "mine x"}, {"sub/y.txt", "mine y"}, {"notes", "kept"}});
    const auto before = Swap::Holds(home);
    const std::string local = f.data.Path("shared/top");
    sfs::create_directories(f.data.Path("shared"));
    if (atStart) sfs::create_directory_symlink(home, local);

    ASSERT_NO_FATAL_FAILURE(f.DownloadPaused(top, local));
    std::map<std::string, std::string> failed;
    if (atStart) {
      failed = {{local, base::fs::NotRegularFile(local, S_IFLNK).Text()}};
    } else {
      ASSERT_TRUE(WaitFor([&] {
        return f.Rows(model::ActionDownload).size() == 2 && sfs::is_directory(local + "/sub");
      }));
      sfs::remove_all(local);
      sfs::create_directory_symlink(home, local);
      const std::string reason = singlefiletransfer::zel::download::ErrLocalFolderReplaced.Text();
      failed = {{local + "/x.txt", reason}, {local + "/sub/y.txt", reason}};
    }
    ASSERT_FALSE(f.m->ResumeAllTransferTask(base::Context(), model::ActionDownload));
    EXPECT_TRUE(WaitFor([&] { return f.OnlyFailed(model::ActionDownload, failed); }, 20s))
        << f.Shown(model::ActionDownload);
    EXPECT_EQ(Swap::Holds(home), before);
  }
}

// A cancel, of the file, of its folder's task or of every download, removes the temporary file
// of each removed download relative to its folder, reached as the downloader reaches it: with
// the folder swapped for a link to a private folder that holds a file of the temporary file's
// name (the task ID is no secret), nothing behind the link is removed.
TEST(LinkSwapFlow, ACancelRemovesNothingThroughALinkPutBelowTheChosenFolder) {
  for (const auto& [name, cancel] : kCancels) {
    SCOPED_TRACE(name);
    Swap f;
    ASSERT_TRUE(f.m);
    const std::string dl = f.model.Add("root", "dl", "folder", 0, std::nullopt);
    const std::string sub = f.model.Add(dl, "sub", "folder", 0, std::nullopt);
    (void)f.model.Add(sub, "f.bin", "file", 8, std::nullopt);
    const std::string local = f.data.Path("shared/dl");
    ASSERT_NO_FATAL_FAILURE(f.DownloadPaused(dl, local));
    ASSERT_TRUE(WaitFor([&] {
      return f.Rows(model::ActionDownload).size() == 1 && sfs::is_directory(local + "/sub");
    }));
    const model::TransferTask row = f.Rows(model::ActionDownload).begin()->second;
    ASSERT_EQ(row.LocalPath, local + "/sub/f.bin");
    const std::string tempName =
        model::BaseName(model::DownloadTempPath(row.LocalPath, row.TaskID));
    const std::string home = f.Private("home", {{tempName, "the user's own file"}});
    const auto before = Swap::Holds(home);
    sfs::remove_all(local + "/sub");
    sfs::create_directory_symlink(home, local + "/sub");

    ASSERT_NO_FATAL_FAILURE(f.Cancel(cancel, row));
    EXPECT_TRUE(f.Rows(model::ActionDownload).empty()) << f.Shown(model::ActionDownload);
    EXPECT_EQ(Swap::Holds(home), before);
  }
}

// A child the scan refused because a sibling listed on an earlier page holds its temporary
// name has never run: the file at that name is the sibling's finished download, and a cancel
// of the refused child, of its folder's task or of every download leaves it alone.
TEST(LinkSwapFlow, ACancelOfAChildRefusedForItsTemporaryNameLeavesTheSiblingsFile) {
  for (const auto& [name, cancel] : kCancels) {
    SCOPED_TRACE(name);
    Swap f;
    ASSERT_TRUE(f.m);
    const std::string dl = f.model.Add("root", "dl", "folder", 0, std::nullopt);
    const std::string local = f.data.Path("shared/dl");
    const std::string file = local + "/a.txt";
    // The model numbers what it makes in turn and lists a folder in that order, 100 children a
    // page when the listing names no limit: the sibling and the folders after it fill the
    // first page, and a.txt comes on the next.
    const int fillers = 99;
    const std::string fileID = fmt::format("{:0>40}", std::stoll(dl) + fillers + 2);
    const std::string temp = testing::DownloadTempName(file, fileID);
    (void)f.model.Add(dl, temp, "file", 9, std::nullopt);
    for (int i = 0; i < fillers; ++i) {
      (void)f.model.Add(dl, fmt::format("f{:02}", i), "folder", 0, std::nullopt);
    }
    ASSERT_EQ(f.model.Add(dl, "a.txt", "file", 5, std::nullopt), fileID);
    ASSERT_NO_FATAL_FAILURE(f.DownloadPaused(dl, local));
    auto rowAt = [&](const std::string& path) {
      const auto rows = f.Rows(model::ActionDownload);
      const auto it = rows.find(path);
      return it == rows.end() ? std::optional<model::TransferTask>() : it->second;
    };
    ASSERT_TRUE(WaitFor([&] {
      auto refused = rowAt(file);
      return refused && refused->State == model::TaskStateFail && rowAt(local + "/" + temp);
    })) << f.Shown(model::ActionDownload);
    ASSERT_TRUE(rowAt(file)->FailReason.starts_with("CloudFileNameTaken"))
        << rowAt(file)->FailReason;
    ASSERT_FALSE(f.m->ResumeTransferTask(base::Context(), model::ActionDownload,
                                         rowAt(local + "/" + temp)->TaskID));
    ASSERT_TRUE(WaitFor(
        [&] {
          auto sibling = rowAt(local + "/" + temp);
          return sfs::exists(local + "/" + temp) &&
                 (!sibling || sibling->State == model::TaskStaCompleted);
        },
        20s))
        << f.Shown(model::ActionDownload);
    const model::TransferTask refused = *rowAt(file);
    ASSERT_EQ(testsupport::ReadFile(local + "/" + temp), std::string(9, 'z'));

    ASSERT_NO_FATAL_FAILURE(f.Cancel(cancel, refused));
    EXPECT_FALSE(rowAt(file)) << f.Shown(model::ActionDownload);
    std::error_code err;
    EXPECT_TRUE(sfs::is_regular_file(local + "/" + temp, err)) << err.message();
    EXPECT_EQ(testsupport::ReadFile(local + "/" + temp), std::string(9, 'z'));
  }
}

// A named pipe called like a shortcut file is no shortcut: the scan examines it as any other
// entry (a FIFO is a failed child), never waits on it, and the folder's other children are
// uploaded.
TEST(LinkSwapFlow, APipeNamedAsAShortcutHoldsUpNoScan) {
  Swap f;
  ASSERT_TRUE(f.m);
  const std::string tree = f.data.Path("pipes");
  (void)f.data.Write("pipes/a.txt", "aaa");
  (void)f.data.Write("pipes/sub/b.txt", "bbbb");
  const std::string pipe = tree + "/x.lnk";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Should the scan wait on the pipe, a writer that comes and goes ends the wait, so that the
  // engine can be stopped.
  struct Unblock {
    std::string path;
    ~Unblock() {
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  } unblock{pipe};

  auto scan = std::make_shared<model::UploadScanTask>();
  scan->LocalPath = tree;
  scan->CloudDriveID = "1";
  scan->CloudParentFileID = "root";
  ASSERT_FALSE(f.m->CreateUploadTransferTask(base::Context(), scan));
  const std::map<std::string, std::string> failed = {
      {pipe, base::fs::NotRegularFile(pipe, S_IFIFO).Text()}};
  const std::map<std::string, std::string> uploaded = {{"a.txt", "aaa"}, {"b.txt", "bbbb"}};
  EXPECT_TRUE(WaitFor(
      [&] { return f.model.Completed() == uploaded && f.OnlyFailed(model::ActionUpload, failed); },
      20s))
      << f.Shown(model::ActionUpload);
  EXPECT_EQ(f.model.Completed(), uploaded);
}

// A single file that was a regular file when its upload was made is read below its folder
// without following a link: replaced by a link to a private file of the same size while the
// task waits, it fails with the reason for links and nothing of the private file is sent. A
// task made for a link follows it, as the user named it.
TEST(LinkSwapFlow, AQueuedSingleFileUploadReadsNothingThroughALinkPutAtItsPath) {
  for (const bool madeForLink : {false, true}) {
    SCOPED_TRACE(madeForLink ? "made for a link" : "swapped for a link while queued");
    Swap f;
    ASSERT_TRUE(f.m);
    const std::string secret = "a private key, 32 bytes long...\n";
    ASSERT_EQ(secret.size(), 32u);
    const std::string keys = f.Private("keys", {{"id", secret}});
    const std::string path = f.data.Path("shared/report.txt");
    if (madeForLink) {
      sfs::create_directories(f.data.Path("shared"));
      sfs::create_symlink(keys + "/id", path);
    } else {
      (void)f.data.Write("shared/report.txt", std::string(32, 'r'));
    }

    ASSERT_FALSE(f.m->PauseAllTransferTask(base::Context(), model::ActionUpload));
    auto t = std::make_shared<model::TransferTask>();
    t->LocalPath = path;
    t->Size = 32;
    t->CloudDriveID = "1";
    t->CloudParentFileID = "root";
    t->CloudFileName = "report.txt";
    ASSERT_FALSE(f.m->CreateUploadTransferTask(base::Context(), t));
    if (!madeForLink) {
      ASSERT_EQ(f.Rows(model::ActionUpload).size(), 1u);
      sfs::remove(path);
      sfs::create_symlink(keys + "/id", path);
    }
    ASSERT_FALSE(f.m->ResumeAllTransferTask(base::Context(), model::ActionUpload));

    if (madeForLink) {
      EXPECT_TRUE(WaitFor([&] { return f.model.Completed().size() == 1; }, 20s))
          << f.Shown(model::ActionUpload);
      EXPECT_EQ(f.model.Completed(), (std::map<std::string, std::string>{{"report.txt", secret}}));
      continue;
    }
    const std::map<std::string, std::string> failed = {
        {path, base::fs::NotRegularFile(path, S_IFLNK).Text()}};
    EXPECT_TRUE(WaitFor([&] { return f.OnlyFailed(model::ActionUpload, failed); }, 20s))
        << f.Shown(model::ActionUpload);
    EXPECT_TRUE(f.model.Completed().empty());
    for (const std::string& body : f.PartBodies()) {
      EXPECT_EQ(body.find(secret), std::string::npos) << body;
    }
  }
}

// Someone who shares the cloud folder may name a child after the temporary file of a
// sibling's download (the task ID is no secret). Downloaded, in either listing order and with
// that child let go first, it takes nothing of the sibling: the file lands with its own bytes,
// and the child named so (a file, or a folder with a file) is refused with the reason, or under
// "auto_rename" lands beside under the next free name with its own bytes. Every download
// recorded finished has its file at its path, with its size.
TEST(LinkSwapFlow, NoCloudChildTakesTheTemporaryFileOfASiblingsDownload) {
  for (const std::string type : {"file", "folder"}) {
    for (const bool namedFirst : {true, false}) {
      for (const std::string mode : {"", "auto_rename"}) {
        SCOPED_TRACE(type + (namedFirst ? " listed first" : " listed last") + ", mode \"" + mode +
                     "\"");
        Swap f;
        ASSERT_TRUE(f.m);
        const std::string dl = f.model.Add("root", "dl", "folder", 0, std::nullopt);
        const std::string local = f.data.Path("shared/dl");
        const std::string file = local + "/a.txt";
        // The model numbers the files it makes in turn, and lists a folder in that order.
        const std::string fileID = fmt::format("{:0>40}", std::stoll(dl) + (namedFirst ? 2 : 1));
        const std::string temp = testing::DownloadTempName(file, fileID);
        std::string named;
        auto addNamed = [&] {
          named = f.model.Add(dl, temp, type, type == "file" ? 9 : 0, std::nullopt);
        };
        if (namedFirst) addNamed();
        ASSERT_EQ(f.model.Add(dl, "a.txt", "file", 5, std::nullopt), fileID);
        if (!namedFirst) addNamed();
        if (type == "folder") (void)f.model.Add(named, "in.txt", "file", 3, std::nullopt);
        std::map<std::string, std::string> failed;
        std::map<std::string, std::string> holds = {{"a.txt", "zzzzz"}};
        const std::string renamed = temp.substr(0, temp.rfind(".download")) + "(1).download";
        if (mode.empty()) {
          failed[local + "/" + temp] = "CloudFileNameTaken";
        } else if (type == "file") {
          holds[renamed] = std::string(9, 'z');
        } else {
          holds[renamed + "/in.txt"] = "zzz";
        }

        ASSERT_FALSE(f.m->PauseAllTransferTask(base::Context(), model::ActionDownload));
        auto scan = std::make_shared<model::DownloadScanTask>();
        scan->LocalPath = local;
        scan->CloudDriveID = "1";
        scan->CloudFileID = dl;
        scan->CheckNameMode = mode;
        ASSERT_FALSE(f.m->CreateDownloadTransferTask(base::Context(), scan));
        ASSERT_TRUE(WaitFor([&] { return f.Rows(model::ActionDownload).size() == 2; }))
            << f.Shown(model::ActionDownload);
        // The other child goes first: one that lands before the file is what the file's
        // download would take for its own.
        const auto rows = f.Rows(model::ActionDownload);
        ASSERT_TRUE(rows.contains(file)) << f.Shown(model::ActionDownload);
        for (const auto& [path, row] : rows) {
          if (path == file) continue;
          ASSERT_FALSE(f.m->ResumeTransferTask(base::Context(), model::ActionDownload, row.TaskID));
        }
        ASSERT_TRUE(WaitFor([&] {
          for (const auto& [path, row] : f.Rows(model::ActionDownload)) {
            if (path != file && row.State != model::TaskStateFail) return false;
          }
          return true;
        })) << f.Shown(model::ActionDownload);
        ASSERT_FALSE(
            f.m->ResumeTransferTask(base::Context(), model::ActionDownload, rows.at(file).TaskID));

        auto finished = [&] {
          auto h = f.m->GetHistoryDao()->ListHistory(base::Context(), dao::ListHistoryOption{});
          return h ? *h : std::vector<model::HistoryEntry>{};
        };
        EXPECT_TRUE(WaitFor(
            [&] {
              return f.OnlyFailed(model::ActionDownload, failed) &&
                     finished().size() == holds.size();
            },
            20s))
            << f.Shown(model::ActionDownload);
        EXPECT_EQ(Swap::Holds(local), holds);
        for (const model::HistoryEntry& e : finished()) {
          std::error_code err;  // what stands at the path of a finished download, if not its file
          EXPECT_EQ(sfs::file_size(e.LocalPath, err), static_cast<uintmax_t>(e.FileSize))
              << e.LocalPath << ": " << err.message();
        }
      }
    }
  }
}

}  // namespace
}  // namespace datatransfer::taskmanager
