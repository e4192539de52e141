// A download whose cloud file changed between two runs of the engine, through a user's task
// manager, its schedulers, workers and the real downloader, against a drive service and object
// storage faked on loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "datatransfer/dao/file_transfer_task_dao.h"
#include "datatransfer/model/task_id.h"
#include "datatransfer/singlefiletransfer/hash/crc64.h"
#include "datatransfer/singlefiletransfer/hash/sha1.h"
#include "datatransfer/taskmanager/policy/policy.h"
#include "datatransfer/taskmanager/task_manager.h"
#include "datatransfer/taskmanager/test_support.h"
#include "fakes/drive_model/drive_model.h"
#include "fakes/object_storage/fake_object_storage.h"

namespace datatransfer::taskmanager {
namespace {

using fakes::drive_model::FileID;
using fakes::drive_service::RecordedRequest;
using fakes::drive_service::Reply;
using testing::FakeDrive;
using testing::TempDir;
using testing::WaitFor;
using namespace std::chrono_literals;

// A download killed with two parts stored, whose cloud file then changed. The service's record
// of the file (size, CRC-64, content hash) and the bytes its storage serves are set apart.
class ChangedCloudFileFlow : public ::testing::Test {
 protected:
  ChangedCloudFileFlow() {
    hooks.newZel = [this](const std::string& d, const std::string& u, base::log::LoggerPtr) {
      return drive.NewZel(d, u);
    };
    hooks.clock = &clock;
    // A row shows its attempt counted while that attempt's run still unwinds, and a pass that
    // meets the run leaves the row to the next one: a short tick stands for the scheduler's
    // own, so that a signal sent in that window is not the last pass. The injected clock still
    // says when a row is due, so no tick runs one early.
    hooks.pullPeriod = 20ms;
    drive.service.SetResponder([this](const RecordedRequest& r) -> std::optional<Reply> {
      std::lock_guard lock(mu);
      if (r.path == "/v2/file/get") {
        ++recordReads;
        std::string body = fmt::format(
            R"({{"drive_id":"1","file_id":"{}","name":"doc.bin","type":"file")", kFileID);
        const std::pair<std::string, std::string> fields[] = {
            {"size", std::to_string(record.size())},
            {"crc64_hash", '"' + crcText(record) + '"'},
            {"content_hash", '"' + sha1Text(record) + '"'},
            {"content_hash_name", R"("sha1")"}};
        for (const auto& [key, value] : fields) {
          if (key != omitted) body += fmt::format(R"(,"{}":{})", key, value);
        }
        return testing::JSONReply(body + "}");
      }
      if (r.path == "/v2/file/get_download_url") {
        store.PutObject("obj", served);
        const int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count() +
                                3600;
        return testing::JSONReply(fmt::format(R"({{"url":"{}"}})", store.Presign("obj", expires)));
      }
      return std::nullopt;
    });
  }
  ~ChangedCloudFileFlow() override { drive.service.SetResponder({}); }

  // `n` bytes of a pattern that `seed` sets apart.
  static std::string bytes(size_t n, unsigned seed) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 131 + seed) % 251);
    return b;
  }
  static std::string crcText(const std::string& bytes) {
    return std::to_string(singlefiletransfer::hash::CRC64(bytes));
  }
  static std::string sha1Text(const std::string& bytes) {
    singlefiletransfer::hash::Sha1 h;
    h.Update(bytes);
    return h.HexSum();
  }

  // What an engine killed during the download of `old` leaves: the task's row with the record
  // it was made from, two of its four parts stored, and their bytes in the temporary file. With
  // `chosen`, the task is a file of the folder download into that folder, at `below` in it.
  model::TransferTask killedDuring(const std::string& old, int64_t retried,
                                   const std::string& chosen = "", const std::string& below = "") {
    model::TransferTask t;
    t.LocalPath = data.Path("out/doc.bin");
    if (!chosen.empty()) {
      t.LocalPath = chosen + "/" + below;
      t.ParentTaskID = "top";
      t.LocalRootPath = chosen;
    }
    t.Action = model::ActionDownload;
    t.CloudDriveID = "1";
    t.CloudFileID = kFileID;
    t.Size = t.CloudFileSize = static_cast<int64_t>(old.size());
    t.CloudCrc64 = crcText(old);
    t.CloudSha1 = sha1Text(old);
    t.PartSize = static_cast<int64_t>(old.size() / 4);
    EXPECT_FALSE(
        policy::NewFileDownloadPolicy(4 * policy::MB)->InitTransferTask(base::Context(), t));
    auto tasks = dao::NewTransferTaskDao(data.Path("store/dom/u1/download"), log);
    EXPECT_TRUE(tasks);
    EXPECT_FALSE((*tasks)->InsertTransferTask(base::Context(), t));
    if (retried > 0) {
      dao::UpdateTaskOption u;
      u.SetRetriedCount(retried);
      EXPECT_FALSE((*tasks)->UpdateTask(dao::kDirectRowWrite, base::Context(), t.TaskID, u));
    }
    auto parts = dao::NewPartDao((*tasks)->Db(), log);
    std::string written;
    for (size_t i = 0; i < 2; ++i) {
      model::PartPtr p = t.ToDoPartList[i];
      const std::string bytes =
          old.substr(static_cast<size_t>(p->Offset), static_cast<size_t>(p->Size));
      p->Crc64 = crcText(bytes);
      p->Completed = true;
      EXPECT_TRUE(parts->InsertPart(base::Context(), p));
      written += bytes;
    }
    std::filesystem::create_directories(std::filesystem::path(t.LocalPath).parent_path());
    testsupport::WriteFile(t.GetDownloadTempPath(), written);
    return t;
  }

  // The engine started again on the store the killed one left.
  TaskManagerPtr restarted() {
    auto opened =
        NewTaskManager(base::Context(), "dom", "u1", data.Path("store"), nullptr, 2, 2, hooks);
    EXPECT_TRUE(opened) << (opened ? std::string() : opened.error().Text());
    return opened ? *opened : nullptr;
  }

  std::optional<model::TransferTask> row(TaskManager& m, const std::string& id) {
    auto l = m.ListTransferTask(base::Context(), model::ActionDownload, dao::ListTaskOption{});
    if (l) {
      for (auto& t : l->Tasks) {
        if (t.TaskID == id) return t;
      }
    }
    return std::nullopt;
  }

  const std::string kFileID = FileID(7);
  TempDir data{"tm-changed"};
  FakeDrive drive;
  fakes::object_storage::FakeObjectStorage store;
  base::FakeClock clock;
  TaskManagerHooks hooks;
  base::log::LoggerPtr log = base::log::GetDefaultLogger("");
  std::mutex mu;        // guards the four below
  std::string record;   // what the service's record of the file describes
  std::string omitted;  // the field of the record that its reply lacks, if any
  std::string served;   // what its storage serves
  int recordReads = 0;
};

// The first attempt fails its whole-file check against the record the task was made from. The
// next attempt, and the one after a resolve, reads the record again: a changed one is taken and
// the file fetched afresh, and it completes with the new bytes; an unchanged one keeps the
// retry rule as it was, and so does one whose reply lacks a field: what it does not say keeps
// the task's value and turns no check off.
TEST_F(ChangedCloudFileFlow, AChangedCloudFileIsFetchedAnewAfterItsWholeFileCheckFails) {
  const std::string old = bytes(4000, 1);
  const std::string same = bytes(4000, 2);
  const std::string longer = bytes(6000, 3);
  struct Case {
    const char* name;
    std::string record, served;
    bool failsForGood;    // the first attempt used the last of the task's retries
    bool nextFetchFails;  // the storage refuses the next attempt's first GET
    bool completes;
    const char* omitted = "";  // the field the record's replies lack
  };
  const Case cases[] = {
      {"new bytes of the same size, retried", same, same, false, false, true},
      {"new bytes of the same size, resolved", same, same, true, false, true},
      {"new bytes of another size, retried", longer, longer, false, false, true},
      // The record taken is the row's from then on: the attempt after the failed one goes on
      // with it instead of starting afresh again.
      {"new bytes, the fetch after fails", longer, longer, false, true, false},
      {"the record unchanged, other bytes served", old, same, false, false, false},
      {"the record without its CRC-64, other bytes served", old, same, false, false, false,
       "crc64_hash"},
      {"the record without its size, other bytes served", old, same, false, false, false, "size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data.Path("store"));
    std::filesystem::remove_all(data.Path("out"));
    model::TransferTask killed = killedDuring(old, c.failsForGood ? 3 : 0);
    {
      std::lock_guard lock(mu);
      record = c.record;
      omitted = c.omitted;
      served = c.served;
      recordReads = 0;
    }
    const TaskManagerPtr opened = restarted();
    ASSERT_TRUE(opened);
    TaskManager& m = *opened;
    const std::string id = killed.TaskID;
    // The first attempt, against the record the task was made from.
    ASSERT_TRUE(WaitFor([&] {
      auto r = row(m, id);
      return r && (c.failsForGood ? r->State == model::TaskStateFail : r->RetriedCount == 1);
    }));
    EXPECT_EQ(row(m, id)->FailReason.empty(), !c.failsForGood);
    if (c.nextFetchFails) {
      store.ScriptFaults({fakes::object_storage::FaultSpec{fakes::object_storage::Fault::Status,
                                                           503, "ServiceUnavailable", "busy"}});
    }
    if (c.failsForGood) {
      ASSERT_FALSE(m.ResolveFailedTask(base::Context(), model::ActionDownload, id));
    } else {
      clock.Advance(6s);
      ASSERT_FALSE(m.ResolveAllFailedTask(base::Context(), model::ActionDownload));  // a signal
    }
    // The next attempt: done, or failed once more.
    ASSERT_TRUE(WaitFor([&] {
      auto r = row(m, id);
      return !r || r->RetriedCount == (c.failsForGood ? 1 : 2);
    }));
    const auto left = row(m, id);
    {
      std::lock_guard lock(mu);
      EXPECT_GE(recordReads, 1) << "the record was not read again";
    }
    if (c.completes) {
      EXPECT_FALSE(left) << "the task is still there: " << left->FailReason;
      EXPECT_TRUE(testsupport::ReadFile(killed.LocalPath) == c.served);
      EXPECT_FALSE(std::filesystem::exists(killed.GetDownloadTempPath()));
    } else {
      ASSERT_TRUE(left);
      EXPECT_EQ(left->State, model::TaskStateRetry);
      EXPECT_EQ(left->CloudCrc64, crcText(c.record));
      EXPECT_EQ(left->Size, static_cast<int64_t>(c.record.size()));
      EXPECT_FALSE(std::filesystem::exists(killed.LocalPath));
    }
    m.StopProcessTask();
  }
}

// The temporary file of the old content goes as the downloader removes it, relative to its
// folder: with the folder swapped for a link to a private folder that holds a file of the
// temporary file's name, the attempt that takes the changed record removes nothing there.
TEST_F(ChangedCloudFileFlow, TheOldTemporaryFileIsNotRemovedThroughALink) {
  const std::string old = bytes(4000, 1);
  const std::string now = bytes(4000, 2);
  const std::string chosen = data.Path("chosen");
  model::TransferTask killed = killedDuring(old, 0, chosen, "sub/doc.bin");
  {
    std::lock_guard lock(mu);
    record = now;
    served = now;
  }
  const TaskManagerPtr opened = restarted();
  ASSERT_TRUE(opened);
  TaskManager& m = *opened;
  const std::string id = killed.TaskID;
  // The first attempt fails its whole-file check against the old record.
  ASSERT_TRUE(WaitFor([&] {
    auto r = row(m, id);
    return r && r->RetriedCount == 1;
  }));
  const std::string home = data.Path("home");
  const std::string theirs = home + "/" + model::BaseName(killed.GetDownloadTempPath());
  std::filesystem::create_directories(home);
  testsupport::WriteFile(theirs, "the user's own file");
  std::filesystem::remove_all(chosen + "/sub");
  std::filesystem::create_directory_symlink(home, chosen + "/sub");
  clock.Advance(6s);
  ASSERT_FALSE(m.ResolveAllFailedTask(base::Context(), model::ActionDownload));  // a signal
  ASSERT_TRUE(WaitFor([&] {
    auto r = row(m, id);
    return r && (r->RetriedCount == 2 || r->State == model::TaskStateFail);
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_GE(recordReads, 1) << "the record was not read again";
  }
  EXPECT_EQ(row(m, id)->CloudCrc64, crcText(now)) << "the changed record was not taken";
  EXPECT_EQ(testsupport::ReadFile(theirs), "the user's own file");
  m.StopProcessTask();
}

}  // namespace
}  // namespace datatransfer::taskmanager
