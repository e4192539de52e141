// The engine of one user over a strict drive model and a fake object storage, for the flow
// tests of task management: what a test starts, ends as a kill would, and reads of the stores,
// the cloud and the history afterwards.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/parser.h"
#include "base/text/text.h"
#include "datatransfer/dao/history_dao.h"
#include "datatransfer/singlefiletransfer/hash/sha1.h"
#include "datatransfer/taskmanager/task_manager.h"
#include "datatransfer/taskmanager/test_support.h"
#include "fakes/drive_model/drive_model.h"
#include "fakes/object_storage/fake_object_storage.h"
#include "support/files.h"

namespace datatransfer::taskmanager::testing {

using namespace std::chrono_literals;

// One user's engine over a strict drive model whose files download from a fake object storage.
// Its schedulers tick every 20 ms, as often as a storm would run; the injected clock alone says
// when a row is due.
struct Flow {
  Flow() {
    model.strict = true;
    model.objectStorage = &storage;
  }
  ~Flow() {
    if (m) m->StopProcessTask();
  }

  void Start() {
    auto made =
        NewTaskManager(base::Context(), "dom", "u1", data.Path("store"), nullptr, 2, 2, hooks);
    ASSERT_TRUE(made) << made.error().Text();
    m = *made;
    m->RegisterProgressEvent([this](const model::TaskSnapshotPtr& t) {
      std::lock_guard lock(mu);
      events[t->TaskID].push_back(t->State);
    });
  }
  // Ends the engine as a kill would leave its stores: nothing the run held in memory stays.
  void End() {
    m->StopProcessTask();
    m.reset();
  }

  // A store of the user's: "upload/task", "download/task" or "history".
  std::string Store(const std::string& name) { return data.Path("store/dom/u1/" + name); }
  // A column of the row `id` of the task store `name`, as another process reads it.
  std::string Stored(const std::string& name, const std::string& id, const std::string& column) {
    const std::string out =
        dao::testing::Sqlite(Store(name), "PRAGMA busy_timeout=5000; SELECT " + column +
                                              " FROM task WHERE task_id='" + id + "';");
    const size_t line = out.find('\n');
    return line == std::string::npos ? std::string() : out.substr(line + 1);
  }

  // A task of the side `a` for a file of `size` bytes: an upload of a local file into the root,
  // or a download of a cloud file into "out/".
  worker::TransferTaskPtr Task(model::TransferAction a, const std::string& name, int64_t size) {
    auto t = std::make_shared<model::TransferTask>();
    t->CloudDriveID = "1";
    t->Size = size;
    if (a == model::ActionUpload) {
      t->LocalPath = data.Write(name, std::string(static_cast<size_t>(size), 'u'));
      t->CloudParentFileID = "root";
    } else {
      t->CloudFileID = model.Add("root", name, "file", size, std::nullopt);
      t->CloudFileSize = size;
      std::filesystem::create_directories(data.Path("out"));
      t->LocalPath = data.Path("out/" + name);
    }
    return t;
  }
  // An upload of a local file `name` holding `bytes` into the root under the name mode `mode`,
  // created.
  worker::TransferTaskPtr Upload(const std::string& name, const std::string& bytes,
                                 const std::string& mode = "") {
    auto t = Task(model::ActionUpload, name, static_cast<int64_t>(bytes.size()));
    testsupport::WriteFile(t->LocalPath, bytes);
    t->CheckNameMode = mode;
    EXPECT_FALSE(Create(model::ActionUpload, t));
    return t;
  }
  base::Error Create(model::TransferAction a, const worker::Task& t) {
    return a == model::ActionUpload ? m->CreateUploadTransferTask(base::Context(), t)
                                    : m->CreateDownloadTransferTask(base::Context(), t);
  }

  std::optional<model::TransferTask> Row(model::TransferAction a, const std::string& id) {
    auto l = m->ListTransferTask(base::Context(), a, dao::ListTaskOption{});
    if (l) {
      for (auto& t : l->Tasks) {
        if (t.TaskID == id) return t;
      }
    }
    return std::nullopt;
  }
  // The rows of the side by local path, and as a test failure shows them.
  std::map<std::string, model::TransferTask> ByPath(model::TransferAction a) {
    return testing::RowsByPath(*m, a);
  }
  std::string Shown(model::TransferAction a) { return testing::ShownRows(*m, a); }
  // The decisions published after the attempts of a task: retried, or failed for good.
  size_t Decisions(const std::string& id) {
    std::lock_guard lock(mu);
    return std::count_if(events[id].begin(), events[id].end(), [](model::TaskState s) {
      return s == model::TaskStateRetry || s == model::TaskStateFail;
    });
  }
  size_t Completions(const std::string& id) {
    std::lock_guard lock(mu);
    return std::count(events[id].begin(), events[id].end(), model::TaskStaCompleted);
  }
  // Transfers of file bytes: the creates of uploads and the ranges fetched by downloads.
  int Transfers(model::TransferAction a) {
    if (a == model::ActionUpload) return model.Calls()["/v2/file/create"];
    int gets = 0;
    for (const auto& r : storage.Requests()) gets += r.method == "GET" ? 1 : 0;
    return gets;
  }
  // Requests of the object storage by method: the parts sent by uploads ("PUT") and the ranges
  // fetched by downloads ("GET").
  int StorageRequests(const std::string& method) {
    int n = 0;
    for (const auto& r : storage.Requests()) n += r.method == method ? 1 : 0;
    return n;
  }
  // The record of a transfer the engine runs now.
  std::optional<model::TaskSnapshot> Live(model::TransferAction a, const std::string& id) {
    for (auto& t : m->GetProcessingTaskList(a)) {
      if (t.TaskID == id) return t;
    }
    return std::nullopt;
  }
  std::vector<model::HistoryEntry> History() {
    auto h = dao::NewHistoryDao(data.Path("store/dom/u1"), base::log::GetDefaultLogger(""));
    EXPECT_TRUE(h);
    auto l = (*h)->ListHistory(base::Context(), dao::ListHistoryOption{});
    EXPECT_TRUE(l);
    return l ? *l : std::vector<model::HistoryEntry>{};
  }

  TempDir data{"tm-rows"};
  FakeDrive drive;
  fakes::object_storage::FakeObjectStorage storage;
  fakes::drive_model::DriveModel model{drive.service};
  base::FakeClock clock;
  TaskManagerHooks hooks = drive.Hooks(20ms, &clock);
  std::mutex mu;  // guards events
  std::map<std::string, std::vector<model::TaskState>> events;
  TaskManagerPtr m;  // last: stopped first
};

// The bytes of the rapid uploads of the tests, which the service holds: the upper-case SHA-1
// it knows them by, and a file of the tree that has them.
inline std::string RapidBytes(Flow& f) {
  const std::string bytes(2200, 'z');
  (void)f.model.Add("root", "kept.bin", "file", 2200, std::nullopt);
  singlefiletransfer::hash::Sha1 sha1;
  sha1.Update(bytes);
  std::lock_guard lock(f.model.mu);
  f.model.rapidHashes.insert(base::text::ToUpper(sha1.HexSum()));
  return bytes;
}

// Writes of the upload side's store that an engine killed at the point leaves undone: the
// attempt's retry (a failed attempt's outcome), and a finished row's Completed.
inline const std::string kRetryRefused = "retry BEFORE UPDATE OF state ON task WHEN NEW.state = 5";
inline const std::string kDoneRefused = "done BEFORE UPDATE OF state ON task WHEN NEW.state = 4";

// The IDs of the cloud's files that hold `bytes`, but those of `before`.
inline std::vector<std::string> holding(Flow& f, const std::string& bytes,
                                        const std::set<std::string>& before = {}) {
  std::vector<std::string> ids;
  for (const auto& file : f.model.Files()) {
    if (file.type == "file" && file.data == bytes && !before.contains(file.id)) {
      ids.push_back(file.id);
    }
  }
  return ids;
}

// The bodies of the creates the engine sent.
inline std::vector<base::json::Value> creates(Flow& f) {
  std::vector<base::json::Value> out;
  for (const auto& r : f.drive.service.Requests()) {
    if (r.path != "/v2/file/create") continue;
    if (auto body = base::json::Parse(r.body)) out.push_back(std::move(*body));
  }
  return out;
}
inline std::string textOf(const base::json::Value& body, std::string_view key) {
  const base::json::Value* v = body.Find(key);
  return v && v->IsString() ? v->text() : std::string();
}

// Another file of `bytes`, with the local file's modification time, is renamed into its place,
// as an editor that saves through a temporary file does.
inline void replaceByRename(const std::string& path, const std::string& bytes) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const std::string next = path + ".saving";
  testsupport::WriteFile(next, bytes);
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, next.c_str(), times, 0), 0);
  ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0);
}

// An upload of the local file `name` holding `bytes` under the name mode `mode` whose first
// create the service carries out and whose reply is lost; the engine then ends before the
// attempt's outcome is stored. The flow is ended; the task is returned.
inline worker::TransferTaskPtr UploadLosingCreate(Flow& f, const std::string& name,
                                                  const std::string& bytes,
                                                  const std::string& mode) {
  const std::string store = f.Store("upload/task");
  f.model.FailAfterDoing("/v2/file/create", 500, "InternalError", 1);
  refuseWrites(store, kRetryRefused);
  auto t = f.Upload(name, bytes, mode);
  EXPECT_TRUE(WaitFor([&] { return f.Decisions(t->TaskID) == 1; }));
  f.End();
  takeWrites(store, kRetryRefused);
  return t;
}

// Lets the row's retries run, one delay at a time, until it is recorded and gone (true) or a
// few delays have passed.
inline bool settles(Flow& f, const std::string& id) {
  for (int delays = 0; delays < 5; ++delays) {
    if (!f.Row(model::ActionUpload, id)) return true;
    const size_t seen = f.Decisions(id);
    f.clock.Advance(11s);
    WaitFor([&] { return !f.Row(model::ActionUpload, id) || f.Decisions(id) > seen; });
  }
  return !f.Row(model::ActionUpload, id);
}

}  // namespace datatransfer::taskmanager::testing
