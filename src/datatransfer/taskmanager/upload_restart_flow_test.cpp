// Uploads through a user's engine whose runs end between a create and its record, whose creates'
// replies are lost, whose local files are edited before their uploads end, beside the user's own
// cloud files of the same name: each upload makes one cloud file, writes only into a file it
// made, and completes only the local file as it is.
#include <gtest/gtest.h>

#include <set>

#include "datatransfer/taskmanager/flow_test_support.h"
#include "support/files.h"

namespace datatransfer::taskmanager {
namespace {

using testing::creates;
using testing::Flow;
using testing::holding;
using testing::kDoneRefused;
using testing::kRetryRefused;
using testing::RapidBytes;
using testing::refuseWrites;
using testing::settles;
using testing::takeWrites;
using testing::textOf;
using testing::WaitFor;
using namespace std::chrono_literals;

// An earlier run took the user's own file of the name as the upload because it held the local
// bytes, and ended before its Completed was stored. A later run never names that file in a
// create nor sends it a byte: it records the upload done while the file still holds the local
// bytes, and otherwise makes the task's own file as the name mode says.
TEST(UploadRestartFlow, AFileTheTaskTookForItsContentIsNeverWrittenByALaterRun) {
  struct Case {
    std::string mode;
    bool localChanged;  // the local file gets other bytes before the later run
  };
  const std::vector<Case> cases = {{"refuse", false}, {"auto_rename", false}, {"", false},
                                   {"refuse", true},  {"auto_rename", true},  {"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("mode \"" + c.mode + (c.localChanged ? "\", the local file changed" : "\""));
    Flow f;
    ASSERT_NO_FATAL_FAILURE(f.Start());
    const std::string bytes(2200, 'z');
    const std::string users = f.model.Add("root", "a.bin", "file", 2200, std::nullopt);
    const std::string store = f.Store("upload/task");
    // The first run's create meets a failure that does not say whether it was carried out.
    f.model.Fail("/v2/file/create", 500, "InternalError", 1);
    refuseWrites(store, kRetryRefused);
    auto t = f.Upload("a.bin", bytes, c.mode);
    const std::string id = t->TaskID;
    ASSERT_TRUE(WaitFor([&] { return f.Decisions(id) == 1; }));
    f.End();
    takeWrites(store, kRetryRefused);

    // The next run looks for the file the create may have made, and takes the user's.
    refuseWrites(store, kDoneRefused);
    ASSERT_NO_FATAL_FAILURE(f.Start());
    ASSERT_TRUE(WaitFor([&] { return f.Completions(id) == 1; }));
    ASSERT_EQ(f.Stored("upload/task", id, "cloud_file_id"), users);
    f.End();
    takeWrites(store, kDoneRefused);
    const std::string changed(2200, 'c');
    if (c.localChanged) {
      ASSERT_NO_FATAL_FAILURE(testsupport::Rewrite(t->LocalPath, changed, true));
    }

    const size_t decided = f.Decisions(id);
    ASSERT_NO_FATAL_FAILURE(f.Start());
    const bool refused = c.localChanged && c.mode == "refuse";
    if (refused) {
      EXPECT_TRUE(WaitFor([&] { return f.Decisions(id) > decided; }));
    } else {
      EXPECT_TRUE(WaitFor([&] { return !f.Row(model::ActionUpload, id); }));
    }
    for (const auto& body : creates(f)) EXPECT_NE(textOf(body, "file_id"), users);
    {
      std::lock_guard lock(f.model.mu);
      for (const auto& [uploadID, u] : f.model.uploads) EXPECT_NE(u.fileID, users) << uploadID;
    }
    for (const auto& file : f.model.Files()) {
      if (file.id == users) {
        EXPECT_TRUE(file.data == bytes);  // the user's, as it was
      }
    }
    const auto history = f.History();
    if (refused) {
      // "refuse" finds the name taken by the user's file, which is not the upload any more.
      EXPECT_TRUE(history.empty());
      continue;
    }
    ASSERT_EQ(history.size(), 1u);
    if (!c.localChanged) {
      EXPECT_EQ(history[0].CloudFileID, users);
      EXPECT_TRUE(history[0].IsRapidUpload);
      continue;
    }
    // The task's own file, beside the user's, with the bytes the local file has now.
    EXPECT_NE(history[0].CloudFileID, users);
    EXPECT_EQ(holding(f, changed), std::vector<std::string>{history[0].CloudFileID});
  }
}

// A create whose reply never came may have made the file: until the row holds that file's ID,
// or the service is known to have refused the create, every later create of the row looks for
// it first, in the same run and after a restart, whatever the attempts between met. A create
// the service refused is not looked for.
TEST(UploadRestartFlow, ACreateThatMayHaveGoneIsLookedForByEveryLaterCreate) {
  struct Case {
    std::string name;
    int status;    // of the first create's reply
    bool carried;  // the service carried that create out before the reply was lost
    bool restart;  // the engine ends after the first attempt; its next run's first create
                   // meets a 500
    bool looks;    // the next attempt looks for the file: the folder is listed before a create
  };
  const std::vector<Case> cases = {
      {"a kill right after the create, then a 500 on the next run's first create", 500, true, true,
       true},
      {"a reply lost within one run", 500, true, false, true},
      {"the create refused, then a kill", 403, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    ASSERT_NO_FATAL_FAILURE(f.Start());
    const std::string bytes = RapidBytes(f);
    const std::set<std::string> before = {holding(f, bytes).front()};  // the service's copy
    const std::string store = f.Store("upload/task");
    if (c.carried) {
      f.model.FailAfterDoing("/v2/file/create", c.status, "InternalError", 1);
    } else {
      f.model.Fail("/v2/file/create", c.status, "Forbidden", 1);
    }
    if (c.restart) refuseWrites(store, kRetryRefused);
    auto t = f.Upload("a.bin", bytes);
    const std::string id = t->TaskID;
    ASSERT_TRUE(WaitFor([&] { return f.Decisions(id) == 1; }));
    const size_t firstCreates = creates(f).size();
    if (c.restart) {
      f.End();
      takeWrites(store, kRetryRefused);
      if (c.carried) f.model.Fail("/v2/file/create", 500, "InternalError", 1);
      ASSERT_NO_FATAL_FAILURE(f.Start());
    }
    EXPECT_TRUE(settles(f, id));

    const auto made = holding(f, bytes, before);
    EXPECT_EQ(made.size(), 1u);
    const auto history = f.History();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(made, std::vector<std::string>{history[0].CloudFileID});
    EXPECT_EQ(f.model.Calls()["/v2/file/list"] > 0, c.looks);
    // Found where it was made, the file is not created again; a create the service refused made
    // nothing, and the next one goes.
    EXPECT_EQ(creates(f).size() > firstCreates, !c.looks);
  }
}

// Under "auto_rename" an earlier create whose reply was lost made its file under the name the
// service gave it, "a(1).bin" beside the user's "a.bin": a later create finds it there, with
// one user's file of the name or two (other bytes, then the local ones), and after two runs
// that ended in a row. The task ends with one cloud file of its own.
TEST(UploadRestartFlow, UnderAutoRenameTheEarlierCreatesFileIsFoundByTheNameItTook) {
  struct Case {
    std::string name;
    std::vector<int64_t> users;  // the sizes of the user's files "a.bin"; 2200: the local bytes
    int kills;
  };
  const std::vector<Case> cases = {
      {"beside the user's file", {100}, 1},
      {"beside two user files of the name, other bytes then the same", {100, 2200}, 1},
      {"after two kills in a row", {100}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    ASSERT_NO_FATAL_FAILURE(f.Start());
    const std::string bytes = RapidBytes(f);
    const std::vector<std::string> service = holding(f, bytes);
    std::set<std::string> before(service.begin(), service.end());
    for (int64_t size : c.users) before.insert(f.model.Add("root", "a.bin", "file", size, {}));
    const std::string store = f.Store("upload/task");
    worker::TransferTaskPtr t;
    for (int run = 0; run < c.kills; ++run) {
      // The run's first create is carried out, its reply lost, and the engine ends.
      f.model.FailAfterDoing("/v2/file/create", 500, "InternalError", 1);
      refuseWrites(store, kRetryRefused);
      if (run == 0) {
        t = f.Upload("a.bin", bytes, "auto_rename");
      } else {
        ASSERT_NO_FATAL_FAILURE(f.Start());
      }
      ASSERT_TRUE(WaitFor([&] { return f.Decisions(t->TaskID) == 1; }));
      f.End();
      takeWrites(store, kRetryRefused);
    }
    ASSERT_NO_FATAL_FAILURE(f.Start());
    EXPECT_TRUE(settles(f, t->TaskID));

    std::vector<std::string> names;
    for (const auto& file : f.model.Files()) {
      if (file.data == bytes && !before.contains(file.id)) names.push_back(file.name);
    }
    EXPECT_EQ(names, std::vector<std::string>{"a(1).bin"});
    EXPECT_EQ(f.History().size(), 1u);
  }
}

// An upload whose create went (its cloud file and upload ID stored), and whose local file then
// gets other bytes of the same size before the upload ends, after a kill or while its run
// waits to try again, ends as one cloud file of the task with the new bytes: the upload starts
// afresh into that file, by the file's modification time or, when that was set back, by the
// SHA-1 its create announced. It never fails with the service's refusal of mixed parts.
TEST(UploadRestartFlow, ALocalFileEditedBeforeItsUploadEndedIsUploadedAsItIsNow) {
  struct Case {
    bool killed;     // else the run waits to try again after a failed part
    bool timesTell;  // else the modification time is set back to what it was
  };
  const std::vector<Case> cases = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.killed ? "killed" : "retried") +
                 (c.timesTell ? "" : ", its modification time set back"));
    Flow f;
    ASSERT_NO_FATAL_FAILURE(f.Start());
    namespace storage = fakes::object_storage;
    f.storage.ScriptFaults(
        {c.killed ? storage::FaultSpec{storage::Fault::Stall}
                  : storage::FaultSpec{storage::Fault::Status, 500, "InternalError", "boom"}});
    auto t = f.Task(model::ActionUpload, "a.bin", 2200);
    ASSERT_FALSE(f.Create(model::ActionUpload, t));
    const std::string id = t->TaskID;
    if (c.killed) {
      ASSERT_TRUE(WaitFor([&] { return f.storage.Stalled() == 1; }));
      f.End();
      f.storage.Release();
    } else {
      ASSERT_TRUE(WaitFor([&] { return f.Decisions(id) == 1; }));
    }
    const std::string made = f.Stored("upload/task", id, "cloud_file_id");
    ASSERT_FALSE(made.empty());
    ASSERT_FALSE(f.Stored("upload/task", id, "action_id").empty());
    const std::string now(2200, 'n');
    ASSERT_NO_FATAL_FAILURE(testsupport::Rewrite(t->LocalPath, now, c.timesTell));
    if (c.killed) {
      ASSERT_NO_FATAL_FAILURE(f.Start());
    } else {
      f.clock.Advance(11s);
    }
    EXPECT_TRUE(settles(f, id)) << f.Shown(model::ActionUpload);

    // One file of the task's, with the bytes the local file has now, sent into the file its
    // first create made (which the model makes anew, as that one was never completed).
    const auto files = holding(f, now);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(holding(f, std::string(2200, 'u')).empty());
    const auto history = f.History();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].CloudFileID, files[0]);
    const auto sent = creates(f);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(textOf(sent.back(), "file_id"), made);
  }
}

// A hosting upload killed after a part of it reached the service, before the row stored that
// part: the local file then gets other bytes of the same size. The next run never completes the
// service's part of the old bytes with parts of the new ones: the hosting file ends with the new
// bytes, whole.
TEST(UploadRestartFlow, AHostingUploadIsNeverCompletedFromTwoVersionsOfItsFile) {
  Flow f;
  f.model.objectStorage = nullptr;  // parts go to the fake itself, which can fail one of them
  ASSERT_NO_FATAL_FAILURE(f.Start());
  const std::string store = f.Store("upload/task");
  refuseWrites(store, "parts BEFORE INSERT ON part");
  {
    std::lock_guard lock(f.model.mu);
    f.model.failingParts = {2};
  }
  const int64_t size = 16 * 1024 * 1024 + 100;  // two parts
  auto t = std::make_shared<model::TransferTask>();
  t->DomainMode = model::DomainModeHosting;
  t->CloudDriveID = "1";
  t->CloudParentFileID = "/";
  t->Size = size;
  t->LocalPath = f.data.Write("a.bin", std::string(size_t(size), 'u'));
  ASSERT_FALSE(f.Create(model::ActionUpload, t));
  const std::string id = t->TaskID;
  ASSERT_TRUE(WaitFor([&] { return f.Decisions(id) == 1; }));
  f.End();
  takeWrites(store, "parts");
  {
    std::lock_guard lock(f.model.mu);
    f.model.failingParts.clear();
    ASSERT_EQ(f.model.uploads.size(), 1u);
    ASSERT_EQ(f.model.uploads.begin()->second.parts.size(), 1u);  // part 1, of the old bytes
  }
  const std::string now(size_t(size), 'n');
  ASSERT_NO_FATAL_FAILURE(testsupport::Rewrite(t->LocalPath, now, true));

  ASSERT_NO_FATAL_FAILURE(f.Start());
  EXPECT_TRUE(settles(f, id)) << f.Shown(model::ActionUpload);
  bool found = false;
  for (const auto& file : f.model.Files()) {
    if (file.id != "/a.bin") continue;
    found = true;
    EXPECT_TRUE(file.data == now) << "the hosting file holds neither version whole";
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(f.History().size(), 1u);
}

// An upload that went on after a restart records the file by the name the service gave it, as
// its completion reply says: "a(1).bin" under "auto_rename" beside the user's "a.bin".
TEST(UploadRestartFlow, AResumedUploadsEntryNamesTheFileAsTheCompletionDoes) {
  Flow f;
  ASSERT_NO_FATAL_FAILURE(f.Start());
  (void)f.model.Add("root", "a.bin", "file", 100, std::nullopt);
  f.storage.ScriptFaults({{fakes::object_storage::Fault::Stall}});
  auto t = f.Task(model::ActionUpload, "a.bin", 2200);
  t->CheckNameMode = "auto_rename";
  ASSERT_FALSE(f.Create(model::ActionUpload, t));
  ASSERT_TRUE(WaitFor([&] { return f.storage.Stalled() == 1; }));
  f.End();
  f.storage.Release();

  ASSERT_NO_FATAL_FAILURE(f.Start());
  EXPECT_TRUE(WaitFor([&] { return !f.Row(model::ActionUpload, t->TaskID); }));
  const auto history = f.History();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].FileName, "a(1).bin");
  EXPECT_EQ(creates(f).size(), 1u);  // the upload went on
}

}  // namespace
}  // namespace datatransfer::taskmanager
