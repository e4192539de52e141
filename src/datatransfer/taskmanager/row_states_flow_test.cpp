// Flows through a user's task manager whose task store refuses writes, whose engine ends
// between two of its writes, or whose wall clock is set back, against a drive service and
// object storage faked on loopback: what the engine does next follows the rows' rules, not
// what the store happened to keep.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "base/error/system_error.h"
#include "base/fs/fs.h"
#include "base/json/parser.h"
#include "base/text/text.h"
#include "datatransfer/dao/history_dao.h"
#include "datatransfer/model/task_id.h"
#include "datatransfer/singlefiletransfer/hash/crc64.h"
#include "datatransfer/singlefiletransfer/hash/sha1.h"
#include "datatransfer/singlefiletransfer/zel/download/local_file.h"
#include "datatransfer/taskmanager/flow_test_support.h"
#include "datatransfer/taskmanager/task_manager.h"
#include "datatransfer/taskmanager/test_support.h"
#include "datatransfer/taskmanager/worker/scan_child.h"
#include "fakes/drive_model/drive_model.h"
#include "fakes/object_storage/fake_object_storage.h"
#include "support/scoped.h"

namespace datatransfer::taskmanager {
namespace {

using testing::FakeDrive;
using testing::Flow;
using testing::RapidBytes;
using testing::refuseWrites;
using testing::takeWrites;
using testing::TempDir;
using testing::WaitFor;
using namespace std::chrono_literals;

struct Side {
  std::string name;
  model::TransferAction action;
  std::string store;
};
const std::vector<Side> kSides = {{"upload", model::ActionUpload, "upload/task"},
                                  {"download", model::ActionDownload, "download/task"}};

// With every write of its store refused but the Processing mark that each attempt begins with,
// no outcome of an attempt is kept, and yet no row runs more often than its retry rule says:
// while the clock stands no tick runs it again, each delay brings one attempt, and after its
// retries it runs no more.
TEST(RowStatesFlow, AStoreThatRefusesEveryOutcomeRunsNoRowMoreOftenThanItsRetryRule) {
  const std::map<model::TransferAction, std::vector<std::chrono::seconds>> delays = {
      {model::ActionUpload, {10s, 10s, 10s}}, {model::ActionDownload, {5s, 10s, 20s}}};
  for (const Side& side : kSides) {
    SCOPED_TRACE(side.name);
    Flow f;
    ASSERT_NO_FATAL_FAILURE(f.Start());
    // An upload fails as its IDs cannot be kept; a download, as its URL is refused.
    f.model.Fail("/v2/file/get_download_url", 500, "InternalError", 1000);
    for (const char* trigger : {"rows BEFORE UPDATE OF state ON task WHEN NEW.state <> 2",
                                "ids BEFORE UPDATE OF action_id ON task",
                                "gone BEFORE DELETE ON task", "parts BEFORE INSERT ON part"}) {
      refuseWrites(f.Store(side.store), trigger);
    }
    auto t = f.Task(side.action, "a.bin", 3);
    ASSERT_FALSE(f.Create(side.action, t));
    const std::string id = t->TaskID;
    ASSERT_TRUE(WaitFor([&] { return f.Decisions(id) == 1; }));
    EXPECT_FALSE(WaitFor([&] { return f.Decisions(id) > 1; }, 300ms));
    const auto& wait = delays.at(side.action);
    for (size_t i = 0; i < wait.size(); ++i) {
      f.clock.Advance(wait[i] + 1s);
      ASSERT_TRUE(WaitFor([&] { return f.Decisions(id) == i + 2; })) << f.Decisions(id);
      EXPECT_FALSE(WaitFor([&] { return f.Decisions(id) > i + 2; }, 300ms));
    }
    f.clock.Advance(1h);  // failed for good: no attempt more, however long
    EXPECT_FALSE(WaitFor([&] { return f.Decisions(id) > 4; }, 300ms));
    if (side.action == model::ActionUpload) {
      EXPECT_EQ(f.Transfers(side.action), 4);
    }
  }
}

// A finished transfer whose record (the Completed mark, the history entry, the row's removal)
// the store refuses is shown Completed once and never transferred again: the ticks only try
// its record, and once the store takes writes it is recorded once. A downloaded file the user
// changed meanwhile stays as the user left it.
TEST(RowStatesFlow, AFinishedTransferWhoseRecordIsRefusedIsRecordedOnceAndNeverTransferredAgain) {
  for (const Side& side : kSides) {
    SCOPED_TRACE(side.name);
    Flow f;
    ASSERT_NO_FATAL_FAILURE(f.Start());
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {side.store, "done BEFORE UPDATE OF state ON task WHEN NEW.state = 4"},
        {side.store, "gone BEFORE DELETE ON task"},
        {"history", "held BEFORE INSERT ON history"}};
    for (const auto& [store, trigger] : refusals) refuseWrites(f.Store(store), trigger);
    auto t = f.Task(side.action, "a.bin", 2200);
    ASSERT_FALSE(f.Create(side.action, t));
    const std::string id = t->TaskID;
    ASSERT_TRUE(WaitFor([&] { return f.Completions(id) == 1; }));
    const int transfers = f.Transfers(side.action);
    const auto calls = f.model.Calls();
    auto unchanged = [&] {
      return f.Completions(id) == 1 && f.Transfers(side.action) == transfers &&
             f.model.Calls() == calls;
    };
    EXPECT_FALSE(WaitFor([&] { return !unchanged(); }, 300ms));
    f.clock.Advance(1s);  // past the wait of its record: the record is tried, nothing else
    EXPECT_FALSE(WaitFor([&] { return !unchanged(); }, 300ms));
    if (side.action == model::ActionDownload) testsupport::WriteFile(t->LocalPath, "edited");

    for (const auto& [store, trigger] : refusals) takeWrites(f.Store(store), trigger);
    f.clock.Advance(1s);
    ASSERT_TRUE(WaitFor([&] { return !f.Row(side.action, id); }));
    EXPECT_TRUE(unchanged());
    const auto history = f.History();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].LocalPath, t->LocalPath);
    EXPECT_FALSE(history[0].CloudFileID.empty());
    if (side.action == model::ActionDownload) {
      EXPECT_EQ(testsupport::ReadFile(t->LocalPath), "edited");
    }
  }
}

// A transfer that finishes while its store refuses the Completed mark and the removal of its
// row, and whose side is paused as a whole meanwhile, while another task of the side is
// resumed, and then resumed as a whole, is recorded once: one create of the cloud file, one
// cloud file of its name, one history entry (none before its row is stored Completed), and a
// downloaded file that is not fetched again.
TEST(RowStatesFlow, AFinishedTransferStaysFinishedThroughAPauseAndResumeOfEveryRow) {
  for (const Side& side : kSides) {
    SCOPED_TRACE(side.name);
    Flow f;
    ASSERT_NO_FATAL_FAILURE(f.Start());
    const std::string store = f.Store(side.store);
    // Every write of a row's state but the Processing mark, and every removal of a row: a pause
    // of every row, which writes only the paused flag, is taken.
    const std::vector<std::string> refusals = {
        "state BEFORE UPDATE OF state ON task WHEN NEW.state <> 2", "gone BEFORE DELETE ON task"};
    for (const auto& trigger : refusals) refuseWrites(store, trigger);
    auto t = f.Task(side.action, "a.bin", 2200);
    ASSERT_FALSE(f.Create(side.action, t));
    const std::string id = t->TaskID;
    ASSERT_TRUE(WaitFor([&] { return f.Completions(id) == 1; }));
    EXPECT_FALSE(WaitFor([&] { return !f.History().empty(); }, 300ms));
    auto stored = [&](const std::string& column) { return f.Stored(side.store, id, column); };

    ASSERT_FALSE(f.m->PauseAllTransferTask(base::Context(), side.action));
    for (const auto& trigger : refusals) takeWrites(store, trigger);
    // Another task, stored paused, is resumed: the side runs again, the other rows paused.
    auto other = f.Task(side.action, "b.bin", 3);
    ASSERT_FALSE(f.Create(side.action, other));
    ASSERT_FALSE(f.m->ResumeTransferTask(base::Context(), side.action, other->TaskID));
    ASSERT_TRUE(WaitFor([&] { return !f.Row(side.action, other->TaskID); }));
    // The passes wrote what was held: the row is finished, and not held up by the pause.
    EXPECT_TRUE(WaitFor([&] { return stored("state") + " " + stored("paused") == "4 0"; }))
        << stored("state") << " " << stored("paused");
    const int transfers = f.Transfers(side.action);

    ASSERT_FALSE(f.m->ResumeAllTransferTask(base::Context(), side.action));
    f.clock.Advance(1s);  // past the wait of its record
    ASSERT_TRUE(WaitFor([&] { return !f.Row(side.action, id); }));
    f.clock.Advance(1h);
    EXPECT_FALSE(WaitFor([&] { return f.Transfers(side.action) != transfers; }, 300ms));
    const auto history = f.History();
    EXPECT_EQ(std::count_if(history.begin(), history.end(),
                            [&](const auto& h) { return h.LocalPath == t->LocalPath; }),
              1);
    EXPECT_EQ(f.Completions(id), 1u);
    if (side.action == model::ActionUpload) {
      EXPECT_EQ(transfers, 2);  // one create of each file
      const auto files = f.model.Files();
      EXPECT_EQ(std::count_if(files.begin(), files.end(),
                              [](const auto& file) { return file.name == "a.bin"; }),
                1);
    } else {
      EXPECT_EQ(std::filesystem::file_size(t->LocalPath), 2200u);
    }
  }
}

// An engine that ends after a finished transfer's history entry went in, before its row went,
// finds the entry there when it runs again: it removes the row and writes no second entry, and
// transfers nothing again.
TEST(RowStatesFlow, AFinishedTransferIsInTheHistoryOnceWhereverTheEngineEnded) {
  for (const Side& side : kSides) {
    SCOPED_TRACE(side.name);
    Flow f;
    ASSERT_NO_FATAL_FAILURE(f.Start());
    // What a kill between the two writes leaves: the entry in, the row still there.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {side.store, "gone BEFORE DELETE ON task"}, {"history", "kept BEFORE DELETE ON history"}};
    for (const auto& [store, trigger] : refusals) refuseWrites(f.Store(store), trigger);
    auto t = f.Task(side.action, "a.bin", 2200);
    ASSERT_FALSE(f.Create(side.action, t));
    const std::string id = t->TaskID;
    ASSERT_TRUE(WaitFor([&] { return f.History().size() == 1; }));
    ASSERT_TRUE(f.Row(side.action, id));
    const int transfers = f.Transfers(side.action);
    f.End();
    for (const auto& [store, trigger] : refusals) takeWrites(f.Store(store), trigger);

    ASSERT_NO_FATAL_FAILURE(f.Start());
    ASSERT_TRUE(WaitFor([&] { return !f.Row(side.action, id); }));
    EXPECT_EQ(f.History().size(), 1u);
    EXPECT_EQ(f.Transfers(side.action), transfers);
  }
}

// A transfer that finished while its store refused the Completed mark and the removal of its row,
// and whose engine then ends as a kill ends it, is recorded by the next engine on the same data
// and not run again: no history entry while the row was not stored Completed, then one; one
// cloud file of its name; no byte sent or fetched again. A rapid upload's cloud file is named by
// its row, so that the next run does not make a second one; a download's file is found in place.
TEST(RowStatesFlow, AFinishedTransferWhoseRecordWasRefusedIsNotRunAgainAfterARestart) {
  struct Case {
    std::string name;
    Side side;
    bool rapid;
  };
  const std::vector<Case> cases = {{"upload", kSides[0], false},
                                   {"rapid upload", kSides[0], true},
                                   {"download", kSides[1], false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    ASSERT_NO_FATAL_FAILURE(f.Start());
    const std::vector<std::string> refusals = {
        "done BEFORE UPDATE OF state ON task WHEN NEW.state = 4", "gone BEFORE DELETE ON task"};
    for (const auto& trigger : refusals) refuseWrites(f.Store(c.side.store), trigger);
    auto t = f.Task(c.side.action, "a.bin", 2200);
    const std::string bytes(2200, 'z');  // what the cloud's files of the test hold
    if (c.rapid) {
      (void)f.model.Add("root", "kept.bin", "file", 2200, std::nullopt);
      singlefiletransfer::hash::Sha1 sha1;
      sha1.Update(bytes);
      f.model.rapidHashes.insert(base::text::ToUpper(sha1.HexSum()));
      testsupport::WriteFile(t->LocalPath, bytes);
    }
    if (c.side.action == model::ActionDownload) {
      t->CloudCrc64 = singlefiletransfer::hash::CRC64Text(singlefiletransfer::hash::CRC64(bytes));
    }
    ASSERT_FALSE(f.Create(c.side.action, t));
    const std::string id = t->TaskID;
    ASSERT_TRUE(WaitFor([&] { return f.Completions(id) == 1; }));
    EXPECT_FALSE(WaitFor([&] { return !f.History().empty(); }, 300ms));
    const int puts = f.StorageRequests("PUT");
    const int gets = f.StorageRequests("GET");
    f.End();
    for (const auto& trigger : refusals) takeWrites(f.Store(c.side.store), trigger);

    ASSERT_NO_FATAL_FAILURE(f.Start());
    ASSERT_TRUE(WaitFor([&] { return !f.Row(c.side.action, id); }));
    f.clock.Advance(1h);
    EXPECT_FALSE(WaitFor([&] { return f.StorageRequests("PUT") != puts; }, 300ms));
    EXPECT_EQ(f.StorageRequests("GET"), gets);
    const auto history = f.History();
    EXPECT_EQ(history.size(), 1u);
    if (!history.empty()) {
      EXPECT_FALSE(history[0].CloudFileID.empty());
    }
    if (c.side.action == model::ActionUpload) {
      const auto files = f.model.Files();
      EXPECT_EQ(std::count_if(files.begin(), files.end(),
                              [](const auto& file) { return file.name == "a.bin"; }),
                1);
    } else {
      if (!history.empty()) {
        EXPECT_EQ(history[0].LocalPath, t->LocalPath);
      }
      EXPECT_TRUE(testsupport::ReadFile(t->LocalPath) == bytes);
      EXPECT_FALSE(std::filesystem::exists(f.data.Path("out/a(1).bin")));
    }
  }
}

// A download under "auto_rename" whose name the user's own file holds lands at the next free
// name, and that name is stored before the rename: an attempt that finds its row unfinished (the
// flush of the folder failed after the rename, or the engine was killed while the store refused
// the Completed) finds the file under the name it took and records it there. A store that
// refuses the name stops the attempt before the rename, counting no attempt, and the file goes
// there once the store takes it. Each way: one GET, the next free name only, the user's file as
// it was, one history entry naming the name taken.
TEST(RowStatesFlow, ADownloadFoundUnderTheNameItTookIsNotFetchedAgain) {
  enum class Fault { FolderFlush, CompletedRefusedAndKilled, NameRefused };
  struct Case {
    std::string name;
    Fault fault;
  };
  const std::vector<Case> cases = {
      {"the flush of the folder fails once", Fault::FolderFlush},
      {"the Completed is refused and the engine killed", Fault::CompletedRefusedAndKilled},
      {"the name is refused for a while", Fault::NameRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    ASSERT_NO_FATAL_FAILURE(f.Start());
    const std::string store = f.Store("download/task");
    bool failFlush = c.fault == Fault::FolderFlush;
    testsupport::ScopedHook flush(singlefiletransfer::zel::download::hookFsync, [&](int fd) {
      struct stat st {};
      if (failFlush && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        failFlush = false;
        errno = EIO;
        return -1;
      }
      return ::fsync(fd);
    });
    std::vector<std::string> refusals;
    if (c.fault == Fault::CompletedRefusedAndKilled) {
      refusals = {"done BEFORE UPDATE OF state ON task WHEN NEW.state = 4",
                  "gone BEFORE DELETE ON task"};
    } else if (c.fault == Fault::NameRefused) {
      refusals = {"name BEFORE UPDATE OF renamed_path ON task"};
    }
    for (const auto& trigger : refusals) refuseWrites(store, trigger);
    auto t = f.Task(model::ActionDownload, "a.bin", 2200);
    const std::string bytes(2200, 'z');  // what the cloud's files of the test hold
    t->CloudCrc64 = singlefiletransfer::hash::CRC64Text(singlefiletransfer::hash::CRC64(bytes));
    t->CheckNameMode = "auto_rename";
    testsupport::WriteFile(t->LocalPath, "mine");
    const std::string taken = f.data.Path("out/a(1).bin");
    ASSERT_FALSE(f.Create(model::ActionDownload, t));
    const std::string id = t->TaskID;
    switch (c.fault) {
      case Fault::FolderFlush:
        ASSERT_TRUE(WaitFor([&] { return f.Decisions(id) == 1; }));
        ASSERT_TRUE(std::filesystem::exists(taken));
        f.clock.Advance(6s);  // past the retry's delay
        break;
      case Fault::CompletedRefusedAndKilled:
        ASSERT_TRUE(WaitFor([&] { return f.Completions(id) == 1; }));
        f.End();
        for (const auto& trigger : refusals) takeWrites(store, trigger);
        ASSERT_NO_FATAL_FAILURE(f.Start());
        break;
      case Fault::NameRefused:
        ASSERT_TRUE(WaitFor([&] { return f.StorageRequests("GET") == 1; }));
        f.clock.Advance(1s);  // the passes try the row again; the store still refuses the name
        EXPECT_FALSE(WaitFor([&] { return std::filesystem::exists(taken); }, 300ms));
        EXPECT_EQ(f.Decisions(id), 0u);
        for (const auto& trigger : refusals) takeWrites(store, trigger);
        f.clock.Advance(1s);
        break;
    }
    ASSERT_TRUE(WaitFor([&] { return !f.Row(model::ActionDownload, id); }));
    EXPECT_EQ(f.StorageRequests("GET"), 1);
    EXPECT_TRUE(testsupport::ReadFile(taken) == bytes);
    EXPECT_EQ(testsupport::ReadFile(t->LocalPath), "mine");
    EXPECT_FALSE(std::filesystem::exists(f.data.Path("out/a(2).bin")));
    const auto history = f.History();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].LocalPath, taken);
  }
}

// A resume of a download that runs and is not paused, or a resolve of one that has not failed,
// goes through and changes nothing of its row: it stays Processing in the store and in the
// listing, so that a run after a kill knows the attempt had begun. In a store storm (its parts
// and its Completed refused), the file that attempt put in place is found there by the next
// engine, not fetched again.
TEST(RowStatesFlow, AResumeOrResolveOfARunningTransferKeepsWhatItHasDone) {
  Flow f;
  ASSERT_NO_FATAL_FAILURE(f.Start());
  const std::string store = f.Store("download/task");
  const std::vector<std::string> refusals = {
      "parts BEFORE INSERT ON part", "done BEFORE UPDATE OF state ON task WHEN NEW.state = 4",
      "gone BEFORE DELETE ON task"};
  for (const auto& trigger : refusals) refuseWrites(store, trigger);
  f.storage.ScriptFaults({{fakes::object_storage::Fault::Hold}});
  auto t = f.Task(model::ActionDownload, "a.bin", 2200);
  const std::string bytes(2200, 'z');  // what the cloud's files of the test hold
  t->CloudCrc64 = singlefiletransfer::hash::CRC64Text(singlefiletransfer::hash::CRC64(bytes));
  ASSERT_FALSE(f.Create(model::ActionDownload, t));
  const std::string id = t->TaskID;
  ASSERT_TRUE(
      WaitFor([&] { return f.storage.Stalled() == 1 && f.Live(model::ActionDownload, id); }));

  EXPECT_FALSE(f.m->ResumeTransferTask(base::Context(), model::ActionDownload, id));
  EXPECT_FALSE(f.m->ResolveFailedTask(base::Context(), model::ActionDownload, id));
  EXPECT_EQ(f.Stored("download/task", id, "state"), "2");
  auto listed = f.Row(model::ActionDownload, id);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->State, model::TaskStateProcessing);

  f.storage.Release();  // the part goes on
  ASSERT_TRUE(WaitFor([&] { return f.Completions(id) == 1; }));
  EXPECT_EQ(f.Decisions(id), 0u);
  const int gets = f.StorageRequests("GET");
  f.End();
  for (const auto& trigger : refusals) takeWrites(store, trigger);

  ASSERT_NO_FATAL_FAILURE(f.Start());
  ASSERT_TRUE(WaitFor([&] { return !f.Row(model::ActionDownload, id); }));
  EXPECT_EQ(f.StorageRequests("GET"), gets);
  EXPECT_TRUE(testsupport::ReadFile(t->LocalPath) == bytes);
  EXPECT_EQ(f.History().size(), 1u);
}

// A rapid upload's cloud file is complete the moment the service answers its create. An engine
// that ends before its row holds the file's ID (the reply lost on its way, or its write refused
// and the file not yet removed) leaves the row begun without it; the next engine on the same
// data takes that file as the upload instead of making a second one of the name, whatever the
// row's name mode, and a file of the name with other content stays as the user had it.
TEST(RowStatesFlow, ARapidUploadWhoseEngineEndedRightAfterItsCreateMakesOneCloudFile) {
  struct Case {
    std::string name;
    std::string mode;  // the row's name mode
    bool idRefused;    // the reply is read and the ID's write refused; else the reply is lost
    bool usersFile;    // the folder holds a file of the name with other content
  };
  const std::vector<Case> cases = {
      {"reply lost", "", false, false},
      {"file ID refused", "", true, false},
      {"reply lost, refusing name mode", "refuse", false, false},
      {"reply lost, beside the user's file of the name", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    ASSERT_NO_FATAL_FAILURE(f.Start());
    const std::string bytes = RapidBytes(f);
    const std::string users =
        c.usersFile ? f.model.Add("root", "a.bin", "file", 100, std::nullopt) : std::string();
    // What the engine's end leaves: nothing the attempt learnt after the create is stored.
    std::vector<std::string> refusals = {"retry BEFORE UPDATE OF state ON task WHEN NEW.state = 5"};
    if (c.idRefused) {
      refusals.push_back("ids BEFORE UPDATE OF cloud_file_id ON task");
      f.model.Fail("/v2/file/delete", 500, "InternalError", 1);
    } else {
      f.model.FailAfterDoing("/v2/file/create", 500, "InternalError", 1);
    }
    const std::string store = f.Store("upload/task");
    for (const auto& trigger : refusals) refuseWrites(store, trigger);
    auto t = f.Upload("a.bin", bytes, c.mode);
    const std::string id = t->TaskID;
    ASSERT_TRUE(WaitFor([&] { return f.Decisions(id) == 1; }));
    ASSERT_EQ(f.Stored("upload/task", id, "state"), "2");
    f.End();
    for (const auto& trigger : refusals) takeWrites(store, trigger);

    ASSERT_NO_FATAL_FAILURE(f.Start());
    EXPECT_TRUE(WaitFor([&] { return !f.Row(model::ActionUpload, id); }));
    f.clock.Advance(1h);
    EXPECT_FALSE(WaitFor([&] { return f.Transfers(model::ActionUpload) > 2; }, 300ms));
    std::vector<std::string> ours;
    for (const auto& file : f.model.Files()) {
      if (file.name != "a.bin") continue;
      if (file.id == users) {
        EXPECT_EQ(file.data, std::string(100, 'z'));  // the user's, as it was
      } else {
        ours.push_back(file.id);
        EXPECT_TRUE(file.data == bytes);
      }
    }
    EXPECT_EQ(ours.size(), 1u);
    const auto history = f.History();
    EXPECT_EQ(history.size(), 1u);
    if (history.size() == 1 && ours.size() == 1) {
      EXPECT_EQ(history[0].LocalPath, t->LocalPath);
      EXPECT_EQ(history[0].CloudFileID, ours[0]);
    }
  }
}

// An upload that completed in the cloud while the store refused its outcome, and whose cloud
// file is then deleted for good before the engine runs again, is uploaded afresh by the next
// engine's first attempt: into a new cloud file, by a create that names none, with no attempt
// failed on the way.
TEST(RowStatesFlow, AnUploadWhoseCloudFileIsGoneAfterARestartIsUploadedAfresh) {
  struct Case {
    std::string name;
    bool partsStored;
  };
  const std::vector<Case> cases = {{"its parts stored", true}, {"its parts refused", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    ASSERT_NO_FATAL_FAILURE(f.Start());
    const std::string store = f.Store("upload/task");
    std::vector<std::string> refusals = {"done BEFORE UPDATE OF state ON task WHEN NEW.state = 4",
                                         "gone BEFORE DELETE ON task"};
    if (!c.partsStored) refusals.push_back("parts BEFORE INSERT ON part");
    for (const auto& trigger : refusals) refuseWrites(store, trigger);
    auto t = f.Task(model::ActionUpload, "a.bin", 2200);
    ASSERT_FALSE(f.Create(model::ActionUpload, t));
    const std::string id = t->TaskID;
    ASSERT_TRUE(WaitFor([&] { return f.Completions(id) == 1; }));
    const std::string gone = f.Stored("upload/task", id, "cloud_file_id");
    ASSERT_FALSE(gone.empty());
    f.End();
    for (const auto& trigger : refusals) takeWrites(store, trigger);
    f.model.Remove(gone);

    ASSERT_NO_FATAL_FAILURE(f.Start());
    EXPECT_TRUE(WaitFor([&] { return !f.Row(model::ActionUpload, id); }));
    EXPECT_EQ(f.Decisions(id), 0u);
    std::vector<std::string> uploaded;
    for (const auto& file : f.model.Files()) {
      if (file.name != "a.bin") continue;
      uploaded.push_back(file.id);
      EXPECT_EQ(file.data, std::string(2200, 'u'));
    }
    EXPECT_EQ(uploaded.size(), 1u);
    const auto history = f.History();
    EXPECT_EQ(history.size(), 1u);
    if (history.size() == 1 && uploaded.size() == 1) {
      EXPECT_EQ(history[0].CloudFileID, uploaded[0]);
    }
    std::vector<std::string> creates;
    for (const auto& r : f.drive.service.Requests()) {
      if (r.path == "/v2/file/create") creates.push_back(r.body);
    }
    EXPECT_EQ(creates.size(), 2u);
    auto again = base::json::Parse(creates.back());
    EXPECT_TRUE(again && again->Find("file_id") == nullptr) << creates.back();
  }
}

// A finished upload whose Completed is stored (at once, or by a later pass after a refusal) but
// whose history entry the store refuses, and whose engine then ends, is recorded by the next
// engine on the same data as the first would have recorded it: a rapid upload or not, under the
// name the service gave its cloud file.
TEST(RowStatesFlow, AnUploadsHistoryEntrySaysWhatHappenedAfterARestart) {
  struct Case {
    std::string name;
    bool rapid;
    bool completedRefusedFirst;
  };
  const std::vector<Case> cases = {{"rapid upload", true, false},
                                   {"rapid upload, Completed stored by a later pass", true, true},
                                   {"upload", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    ASSERT_NO_FATAL_FAILURE(f.Start());
    const std::string bytes = c.rapid ? RapidBytes(f) : std::string(2200, 'u');
    // The name is taken: the service names the new file "a(1).bin".
    (void)f.model.Add("root", "a.bin", "file", 100, std::nullopt);
    const std::string history = "held BEFORE INSERT ON history";
    const std::string done = "done BEFORE UPDATE OF state ON task WHEN NEW.state = 4";
    refuseWrites(f.Store("history"), history);
    if (c.completedRefusedFirst) refuseWrites(f.Store("upload/task"), done);
    auto t = f.Task(model::ActionUpload, "a.bin", 2200);
    testsupport::WriteFile(t->LocalPath, bytes);
    t->CheckNameMode = "auto_rename";
    ASSERT_FALSE(f.Create(model::ActionUpload, t));
    const std::string id = t->TaskID;
    ASSERT_TRUE(WaitFor([&] { return f.Completions(id) == 1; }));
    if (c.completedRefusedFirst) {
      takeWrites(f.Store("upload/task"), done);
      f.clock.Advance(1s);  // past the wait of its record: the pass stores what was held
    }
    ASSERT_TRUE(WaitFor([&] { return f.Stored("upload/task", id, "state") == "4"; }));
    f.End();
    takeWrites(f.Store("history"), history);

    ASSERT_NO_FATAL_FAILURE(f.Start());
    EXPECT_TRUE(WaitFor([&] { return !f.Row(model::ActionUpload, id); }));
    const auto entries = f.History();
    EXPECT_EQ(entries.size(), 1u);
    for (const auto& entry : entries) {
      EXPECT_EQ(entry.IsRapidUpload, c.rapid);
      EXPECT_EQ(entry.FileName, "a(1).bin");
      EXPECT_EQ(entry.LocalPath, t->LocalPath);
      EXPECT_FALSE(entry.CloudFileID.empty());
    }
  }
}

// While the store refuses an attempt's Processing mark, the attempt does not begin: nothing is
// asked of the cloud or the storage, and no file is written; the row is tried again at the next
// tick. Once the store takes the mark, the file goes once.
TEST(RowStatesFlow, NothingIsBegunOnAProcessingMarkTheStoreRefuses) {
  for (const Side& side : kSides) {
    SCOPED_TRACE(side.name);
    Flow f;
    ASSERT_NO_FATAL_FAILURE(f.Start());
    const std::string mark = "mark BEFORE UPDATE OF state ON task WHEN NEW.state = 2";
    refuseWrites(f.Store(side.store), mark);
    auto t = f.Task(side.action, "a.bin", 2200);
    ASSERT_FALSE(f.Create(side.action, t));
    const std::string id = t->TaskID;
    auto untouched = [&] {
      return f.model.Calls().empty() && f.storage.Requests().empty() &&
             (side.action == model::ActionUpload || std::filesystem::is_empty(f.data.Path("out")));
    };
    EXPECT_FALSE(WaitFor([&] { return !untouched(); }, 300ms));
    f.clock.Advance(1s);  // past the wait: the next tick tries the mark again
    EXPECT_FALSE(WaitFor([&] { return !untouched(); }, 300ms));
    EXPECT_EQ(f.Decisions(id), 0u);

    takeWrites(f.Store(side.store), mark);
    f.clock.Advance(1s);
    ASSERT_TRUE(WaitFor([&] { return !f.Row(side.action, id); }));
    EXPECT_EQ(f.History().size(), 1u);
    if (side.action == model::ActionUpload) {
      EXPECT_EQ(f.Transfers(side.action), 1);  // one create
      EXPECT_EQ(f.model.Completed()["a.bin"], std::string(2200, 'u'));
    } else {
      EXPECT_EQ(f.model.Calls()["/v2/file/get_download_url"], 1);
      EXPECT_EQ(std::filesystem::file_size(t->LocalPath), 2200u);
    }
  }
}

// A pause or resume of every row that the store refuses changes nothing of the side: its rows
// are listed, stored and run as before the call, the record of a running transfer keeps its
// paused flag, and rows stored after it are stored as before. The side then answers a single
// resume as it would have.
TEST(RowStatesFlow, APauseOrResumeOfEveryRowThatTheStoreRefusesChangesNothing) {
  struct Case {
    Side side;
    bool resume;  // the refused call: a resume of every row after a pause the store took
  };
  std::vector<Case> cases;
  for (const Side& side : kSides) {
    cases.push_back({side, false});
    cases.push_back({side, true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side.name + (c.resume ? ": resume of every row" : ": pause of every row"));
    Flow f;
    ASSERT_NO_FATAL_FAILURE(f.Start());
    // A transfer held in the middle, whose record the engine holds.
    f.storage.ScriptFaults({{fakes::object_storage::Fault::Stall}});
    auto running = f.Task(c.side.action, "run.bin", 2200);
    ASSERT_FALSE(f.Create(c.side.action, running));
    ASSERT_TRUE(WaitFor(
        [&] { return f.storage.Stalled() == 1 && f.Live(c.side.action, running->TaskID); }));
    if (c.resume) {
      ASSERT_FALSE(f.m->PauseAllTransferTask(base::Context(), c.side.action));
    }
    const std::string paused = c.resume ? "1" : "0";

    const std::string flag = "flag BEFORE UPDATE OF paused ON task";
    refuseWrites(f.Store(c.side.store), flag);
    const base::Error refused = c.resume
                                    ? f.m->ResumeAllTransferTask(base::Context(), c.side.action)
                                    : f.m->PauseAllTransferTask(base::Context(), c.side.action);
    EXPECT_TRUE(refused);
    auto listed = f.Row(c.side.action, running->TaskID);
    ASSERT_TRUE(listed);
    EXPECT_EQ(std::to_string(listed->Paused), paused);
    auto live = f.Live(c.side.action, running->TaskID);
    ASSERT_TRUE(live);
    EXPECT_EQ(std::to_string(live->Paused), paused);
    EXPECT_EQ(f.Stored(c.side.store, running->TaskID, "paused"), paused);
    auto later = f.Task(c.side.action, "later.bin", 3);
    ASSERT_FALSE(f.Create(c.side.action, later));
    EXPECT_EQ(f.Stored(c.side.store, later->TaskID, "paused"), paused);

    takeWrites(f.Store(c.side.store), flag);
    f.clock.Advance(1s);  // past the wait of anything the refusal held up
    if (c.resume) {
      ASSERT_FALSE(f.m->ResumeTransferTask(base::Context(), c.side.action, later->TaskID));
    }
    EXPECT_TRUE(WaitFor([&] { return !f.Row(c.side.action, later->TaskID); }))
        << model::String(f.Row(c.side.action, later->TaskID)->State);
    f.storage.Release();
  }
}

// A finished row whose record is not all written (its Completed stored or only held) is never
// listed paused, whatever a pause of every row says.
TEST(RowStatesFlow, AFinishedRowIsNeverListedPaused) {
  struct Case {
    Side side;
    std::string refusal;  // what keeps the finished row in the store
  };
  std::vector<Case> cases;
  for (const Side& side : kSides) {
    cases.push_back({side, "done BEFORE UPDATE OF state ON task WHEN NEW.state = 4"});
    cases.push_back({side, "gone BEFORE DELETE ON task"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side.name + ", " + c.refusal);
    Flow f;
    ASSERT_NO_FATAL_FAILURE(f.Start());
    refuseWrites(f.Store(c.side.store), c.refusal);
    auto t = f.Task(c.side.action, "a.bin", 3);
    ASSERT_FALSE(f.Create(c.side.action, t));
    ASSERT_TRUE(WaitFor([&] { return f.Completions(t->TaskID) == 1; }));
    ASSERT_FALSE(f.m->PauseAllTransferTask(base::Context(), c.side.action));
    auto listed = f.Row(c.side.action, t->TaskID);
    EXPECT_TRUE(listed);
    if (listed) {
      EXPECT_EQ(listed->State, model::TaskStaCompleted);
      EXPECT_EQ(listed->Paused, 0);
    }
  }
}

// Resolving every failed download of a folder whose two cloud files share a name, and one of
// whose subfolders lists round, fetches nothing onto the name the first file holds: the later
// child fails again at once with its reason, and the subfolder is listed once more instead of
// a file being fetched under its ID.
TEST(RowStatesFlow, AResolvedChildThatWasRefusedStaysRefused) {
  Flow f;
  ASSERT_NO_FATAL_FAILURE(f.Start());
  const std::string folder = f.model.Add("root", "dir", "folder", 0, std::nullopt);
  (void)f.model.Add(folder, "same.txt", "file", 2200, std::nullopt);
  (void)f.model.Add(folder, "same.txt", "file", 1400, std::nullopt);
  const std::string round = f.model.Add(folder, "round", "folder", 0, std::nullopt);
  f.model.LoopListing(round, "again");
  auto scan = std::make_shared<model::DownloadScanTask>();
  scan->LocalPath = f.data.Path("out/dir");
  scan->CloudDriveID = "1";
  scan->CloudFileID = folder;
  ASSERT_FALSE(f.m->CreateDownloadTransferTask(base::Context(), scan));

  const std::string kept = f.data.Path("out/dir/same.txt");
  auto failed = [&](const std::string& reason) {
    auto l = f.m->ListTransferTask(base::Context(), model::ActionDownload, dao::ListTaskOption{});
    return l && std::count_if(l->Tasks.begin(), l->Tasks.end(), [&](const auto& t) {
                  return t.State == model::TaskStateFail && t.FailReason.starts_with(reason);
                }) == 1;
  };
  ASSERT_TRUE(WaitFor([&] {
    return failed("CloudFileNameTaken") && failed("ErrFolderListingLoop") &&
           std::filesystem::exists(kept) && std::filesystem::file_size(kept) == 2200 &&
           f.model.Calls()["/v2/file/get_download_url"] == 1;
  }));
  const int pages = f.model.ListPages();
  const int transfers = f.Transfers(model::ActionDownload);

  ASSERT_FALSE(f.m->ResolveAllFailedTask(base::Context(), model::ActionDownload));
  ASSERT_TRUE(WaitFor([&] {
    return f.model.ListPages() > pages && failed("CloudFileNameTaken") &&
           failed("ErrFolderListingLoop");
  }));
  EXPECT_EQ(std::filesystem::file_size(kept), 2200u);
  EXPECT_EQ(f.model.Calls()["/v2/file/get_download_url"], 1);
  EXPECT_EQ(f.Transfers(model::ActionDownload), transfers);
}

// Resolving every failed upload of a folder whose scan refused two FIFOs looks at each entry
// again as the scan would: the one that is a regular file of a few MiB now is uploaded with its
// real size and bytes, and the one that is a folder now stays refused with a reason that says
// so, for the user to upload it as a folder.
TEST(RowStatesFlow, AResolvedChildThatWasRefusedGoesAsItsEntryIsNow) {
  Flow f;
  ASSERT_NO_FATAL_FAILURE(f.Start());
  const std::string file = f.data.Path("tree/file");
  const std::string folder = f.data.Path("tree/folder");
  (void)f.data.Write("tree/kept.txt", "kept");
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(folder.c_str(), 0600), 0);
  auto scan = std::make_shared<model::UploadScanTask>();
  scan->LocalPath = f.data.Path("tree");
  scan->CloudDriveID = "1";
  scan->CloudParentFileID = "root";
  ASSERT_FALSE(f.m->CreateUploadTransferTask(base::Context(), scan));

  auto rows = [&] { return f.ByPath(model::ActionUpload); };
  auto refusedFor = [&](const std::string& path, const std::string& reason) {
    const auto all = rows();
    const auto it = all.find(path);
    return it != all.end() && it->second.State == model::TaskStateFail &&
           it->second.FailReason == reason;
  };
  ASSERT_TRUE(WaitFor([&] {
    return refusedFor(file, base::fs::NotRegularFile(file, S_IFIFO).Text()) &&
           refusedFor(folder, base::fs::NotRegularFile(folder, S_IFIFO).Text()) &&
           f.model.Completed().count("kept.txt") == 1;
  }));

  // The FIFOs are replaced: by a file of 3 MiB and a bit, and by a folder.
  std::string bytes(3 * 1024 * 1024 + 77, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7) % 26);
  ASSERT_EQ(::unlink(file.c_str()), 0);
  testsupport::WriteFile(file, bytes);
  ASSERT_EQ(::unlink(folder.c_str()), 0);
  std::filesystem::create_directory(folder);
  (void)f.data.Write("tree/folder/inner.txt", "inner");

  ASSERT_FALSE(f.m->ResolveAllFailedTask(base::Context(), model::ActionUpload));
  const std::string folderNow = worker::FolderNow(folder).Text();
  // The file's attempt has ended: it is uploaded, or the service refused it.
  ASSERT_TRUE(WaitFor([&] {
    const auto all = rows();
    const auto it = all.find(file);
    return (it == all.end() || it->second.State == model::TaskStateRetry ||
            it->second.State == model::TaskStateFail) &&
           f.model.Calls()["/v2/file/complete"] >= 2;
  }));
  const auto left = rows();
  if (left.count(file)) {
    ADD_FAILURE() << "the file was not uploaded: its row holds " << left.at(file).Size
                  << " bytes of " << bytes.size() << ", " << model::String(left.at(file).State)
                  << " " << left.at(file).Error.Text();
  }
  EXPECT_EQ(f.model.Completed()["file"].size(), bytes.size());
  EXPECT_TRUE(f.model.Completed()["file"] == bytes);
  EXPECT_TRUE(WaitFor([&] { return refusedFor(folder, folderNow); })) << rows()[folder].FailReason;
  EXPECT_EQ(f.model.Completed().count("inner.txt"), 0u);  // the folder is the user's to upload
}

// A download child refused for what stood at its local name (a FIFO, a link to a private file, a
// socket; at a folder's name, a FIFO) is looked at again by the scan's rule when a resolve, of
// every row or of that one row, makes it runnable: where its name is free now, it is downloaded
// with the cloud's bytes (a folder is listed and its file downloaded); where a kind the scan
// refuses stands there, it is refused again with a reason that names what stands there now,
// and nothing is fetched. The link's target is never touched.
TEST(RowStatesFlow, AResolvedDownloadChildRefusedForWhatStoodAtItsNameGoesOnceTheNameIsFree) {
  struct Case {
    std::string name;
    mode_t at;                  // what stands at the child's name when the scan lists it
    std::optional<mode_t> now;  // what stands there at the resolve; none: nothing
    bool folder = false;        // the child is a cloud folder that holds "q.txt"
  };
  const std::vector<Case> cases = {
      {"a FIFO, removed", S_IFIFO, std::nullopt},
      {"a link to a private file, removed", S_IFLNK, std::nullopt},
      {"a socket, removed", S_IFSOCK, std::nullopt},
      {"a link to a private file, left in place", S_IFLNK, S_IFLNK},
      {"a FIFO, a link to a private file now", S_IFIFO, S_IFLNK},
      {"a FIFO at a folder's name, removed", S_IFIFO, std::nullopt, true},
      {"a FIFO at a folder's name, left in place", S_IFIFO, S_IFIFO, true},
  };
  const std::string bytes(2200, 'z');  // what the cloud's files of the test hold
  for (const auto& c : cases) {
    for (const bool everyRow : {true, false}) {
      SCOPED_TRACE(c.name + (everyRow ? ", every row resolved" : ", the row resolved"));
      Flow f;
      ASSERT_NO_FATAL_FAILURE(f.Start());
      const std::string dir = f.model.Add("root", "dir", "folder", 0, std::nullopt);
      if (c.folder) {
        const std::string sub = f.model.Add(dir, "sub", "folder", 0, std::nullopt);
        (void)f.model.Add(sub, "q.txt", "file", 2200, std::nullopt);
      } else {
        (void)f.model.Add(dir, "p.txt", "file", 2200, std::nullopt);
      }
      const std::string local = f.data.Path(c.folder ? "out/dir/sub" : "out/dir/p.txt");
      const std::string landed = c.folder ? local + "/q.txt" : local;
      const std::string secret = "the user's own key\n";
      const std::string key = f.data.Write("private/key", secret);
      std::filesystem::create_directories(f.data.Path("out/dir"));
      auto put = [&](mode_t type) {
        const int made = type == S_IFLNK ? ::symlink(key.c_str(), local.c_str())
                                         : ::mknod(local.c_str(), type | 0600, 0);
        ASSERT_EQ(made, 0) << local;
      };
      ASSERT_NO_FATAL_FAILURE(put(c.at));
      auto reasonOf = [&](mode_t type) {
        return c.folder ? base::Error(base::MakeError<base::fs::StepError>(local, type)).Text()
                        : base::fs::NotRegularFile(local, type).Text();
      };
      auto refusedFor = [&](mode_t type) {
        const auto rows = f.ByPath(model::ActionDownload);
        const auto it = rows.find(local);
        return it != rows.end() && it->second.State == model::TaskStateFail &&
               it->second.FailReason == reasonOf(type);
      };
      auto scan = std::make_shared<model::DownloadScanTask>();
      scan->LocalPath = f.data.Path("out/dir");
      scan->CloudDriveID = "1";
      scan->CloudFileID = dir;
      ASSERT_FALSE(f.m->CreateDownloadTransferTask(base::Context(), scan));
      ASSERT_TRUE(WaitFor([&] { return refusedFor(c.at); })) << f.Shown(model::ActionDownload);
      const std::string id = f.ByPath(model::ActionDownload).at(local).TaskID;

      if (c.now != std::optional<mode_t>(c.at)) {
        ASSERT_EQ(::unlink(local.c_str()), 0);
        if (c.now) {
          ASSERT_NO_FATAL_FAILURE(put(*c.now));
        }
      }
      ASSERT_FALSE(everyRow ? f.m->ResolveAllFailedTask(base::Context(), model::ActionDownload)
                            : f.m->ResolveFailedTask(base::Context(), model::ActionDownload, id));
      if (c.now) {
        EXPECT_TRUE(WaitFor([&] { return refusedFor(*c.now); })) << f.Shown(model::ActionDownload);
        EXPECT_EQ(f.Transfers(model::ActionDownload), 0);
      } else {
        EXPECT_TRUE(WaitFor([&] {
          return f.ByPath(model::ActionDownload).empty() && testsupport::ReadFile(landed) == bytes;
        })) << f.Shown(model::ActionDownload);
        struct stat st {};
        EXPECT_TRUE(::lstat(landed.c_str(), &st) == 0 && S_ISREG(st.st_mode));
      }
      EXPECT_EQ(testsupport::ReadFile(key), secret);
    }
  }
}

// Takes from the calling thread, and so from the threads it starts from then on, root's power
// to read and search what a mode denies (the effective CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH), and gives it back when it goes.
class WithoutModeOverride {
 public:
  WithoutModeOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;  // the calling thread
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = ::syscall(SYS_capset, &header_, dropped) == 0;
  }
  ~WithoutModeOverride() {
    if (dropped_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  WithoutModeOverride(const WithoutModeOverride&) = delete;
  WithoutModeOverride& operator=(const WithoutModeOverride&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

// A folder of an upload that its own scan could not take (a file stood at a subfolder's name
// when its scan ran, or the scan may not read the folder, a subfolder or the folder the user
// chose) is a failed row with the scan's reason. While that holds, a pause and a resume of every
// row scan it again and leave that reason, and nothing is uploaded; once it holds no longer, a
// resolve (of every row, or of the one row) scans the folder: its cloud folder is made in its
// parent's and its file uploaded into it.
TEST(RowStatesFlow, AnUploadFolderItsOwnScanCouldNotTakeIsScannedOnceItCan) {
  struct Case {
    bool chosen;  // the folder the user chose; else a subfolder of it
    bool denied;  // a folder the scan may not read; else a file at its name
    bool everyRow;
  };
  // Those that need a mode to deny the process what it reads go last: where nothing can be
  // denied, they are skipped.
  const std::vector<Case> cases = {
      {false, false, true}, {false, false, false}, {true, false, true}, {true, false, false},
      {false, true, true},  {false, true, false},  {true, true, true},  {true, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.chosen ? "the chosen folder, " : "a subfolder, ") +
                 (c.denied ? "which the scan may not read" : "a file at its name") +
                 (c.everyRow ? ", every row resolved" : ", the row resolved"));
    Flow f;
    const std::string tree = f.data.Path("tree");
    const std::string name = c.chosen ? "tree" : "tree/sub";
    const std::string folder = f.data.Path(name);
    // Before the engine's threads start, so that they have none of the power either.
    std::optional<WithoutModeOverride> byMode;
    if (c.denied) {
      byMode.emplace();
      const std::string probe = f.data.Path("probe");
      std::filesystem::create_directory(probe);
      ASSERT_EQ(::chmod(probe.c_str(), 0), 0);
      const int fd = ::open(probe.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        GTEST_SKIP() << "a mode of 000 denies this process nothing";
      }
      (void)f.data.Write(name + "/inner.txt", "inner");
      ASSERT_EQ(::chmod(folder.c_str(), 0), 0);
    } else {
      (void)f.data.Write(name, "a file where the folder was");
    }
    ASSERT_NO_FATAL_FAILURE(f.Start());
    auto scan = std::make_shared<model::UploadScanTask>();
    scan->LocalPath = tree;
    scan->CloudDriveID = "1";
    scan->CloudParentFileID = "root";
    std::string cloudParent = "root";
    if (!c.chosen) {
      // The subfolder's own scan row, as the scan of its parent stores it.
      cloudParent = f.model.Add("root", "tree", "folder", 0, std::nullopt);
      scan->ParentTaskID = scan->GetTaskID();
      scan->LocalRootPath = tree;
      scan->LocalPath = folder;
      scan->CloudParentFileID = cloudParent;
    }
    ASSERT_FALSE(f.m->CreateUploadTransferTask(base::Context(), scan));

    const std::string reason =
        c.denied ? worker::ErrLocalEntryUnreadable.Text() + ": " +
                       base::NewSystemError("open", folder, EACCES).Text()
                 : base::Error(base::MakeError<base::fs::StepError>(folder, S_IFREG)).Text();
    auto refused = [&] {
      const auto rows = f.ByPath(model::ActionUpload);
      const auto it = rows.find(folder);
      return rows.size() == 1 && it != rows.end() && it->second.State == model::TaskStateFail &&
             it->second.IsDir && it->second.FailReason == reason;
    };
    ASSERT_TRUE(WaitFor(refused)) << f.Shown(model::ActionUpload);
    ASSERT_FALSE(f.m->PauseAllTransferTask(base::Context(), model::ActionUpload));
    ASSERT_FALSE(f.m->ResumeAllTransferTask(base::Context(), model::ActionUpload));
    EXPECT_TRUE(WaitFor(refused)) << f.Shown(model::ActionUpload);
    EXPECT_TRUE(f.model.Completed().empty());

    if (c.denied) {
      ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    } else {
      ASSERT_EQ(::unlink(folder.c_str()), 0);
      (void)f.data.Write(name + "/inner.txt", "inner");
    }
    const auto rows = f.ByPath(model::ActionUpload);
    if (rows.count(folder) == 0) {
      ADD_FAILURE() << "the folder's row is gone\n" << f.Shown(model::ActionUpload);
      continue;
    }
    ASSERT_FALSE(c.everyRow ? f.m->ResolveAllFailedTask(base::Context(), model::ActionUpload)
                            : f.m->ResolveFailedTask(base::Context(), model::ActionUpload,
                                                     rows.at(folder).TaskID));
    // The cloud's tree: "inner.txt" with its bytes in a folder of the folder's name in the
    // parent's cloud folder.
    auto uploaded = [&] {
      const auto files = f.model.Files();
      for (const auto& made : files) {
        if (made.name != model::BaseName(folder) || made.type != "folder" ||
            made.parent != cloudParent) {
          continue;
        }
        for (const auto& file : files) {
          if (file.parent == made.id && file.name == "inner.txt" && file.data == "inner") {
            return true;
          }
        }
      }
      return false;
    };
    EXPECT_TRUE(WaitFor([&] { return uploaded() && f.ByPath(model::ActionUpload).empty(); }))
        << f.Shown(model::ActionUpload);
  }
}

// A retry that starts a new upload writes that the spent one is forgotten; a store that refuses
// that write, and again at the next pass, holds it. The next attempt plans a new upload and the
// store takes its write of it: from then on the row keeps the new upload, whatever the passes
// write of what was held, and a row paused during that attempt stays paused, and resumed goes
// on with that upload.
TEST(RowStatesFlow, AHeldWriteDoesNotUndoTheNewUploadOfTheNextAttempt) {
  Flow f;
  ASSERT_NO_FATAL_FAILURE(f.Start());
  const std::string store = f.Store("upload/task");
  // The storage no longer knows the first upload; the next attempt's part is held.
  f.storage.ScriptFaults({{fakes::object_storage::Fault::Status, 404, "NoSuchUpload", "gone"},
                          {fakes::object_storage::Fault::Stall}});
  // Every write that forgets the row's upload is refused.
  refuseWrites(store,
               "forget BEFORE UPDATE OF action_id ON task "
               "WHEN NEW.action_id = '' AND OLD.action_id <> ''");
  auto t = f.Task(model::ActionUpload, "a.bin", 3);
  ASSERT_FALSE(f.Create(model::ActionUpload, t));
  const std::string id = t->TaskID;
  auto stored = [&](const std::string& column) { return f.Stored("upload/task", id, column); };

  ASSERT_TRUE(WaitFor([&] { return f.Decisions(id) == 1; }));
  const std::string first = stored("action_id");
  ASSERT_FALSE(first.empty());
  EXPECT_FALSE(WaitFor([&] { return stored("action_id") != first; }, 300ms));
  f.clock.Advance(11s);
  ASSERT_TRUE(WaitFor([&] { return f.storage.Stalled() == 1; }));
  const std::string second = stored("action_id");
  ASSERT_FALSE(second.empty());
  ASSERT_NE(second, first);

  takeWrites(store, "forget");
  ASSERT_FALSE(f.m->PauseTransferTask(base::Context(), model::ActionUpload, id));
  f.storage.Release();
  EXPECT_FALSE(WaitFor([&] { return stored("action_id") != second; }, 500ms));
  f.clock.Advance(1h);
  EXPECT_FALSE(WaitFor([&] { return f.Transfers(model::ActionUpload) > 2; }, 300ms));
  EXPECT_EQ(stored("action_id"), second) << "the first upload was " << first;
  EXPECT_EQ(stored("paused"), "1");

  ASSERT_FALSE(f.m->ResumeTransferTask(base::Context(), model::ActionUpload, id));
  ASSERT_TRUE(WaitFor([&] { return !f.Row(model::ActionUpload, id); }));
  EXPECT_EQ(f.Transfers(model::ActionUpload), 2);  // no third upload
  EXPECT_EQ(f.model.Completed()["a.bin"], "uuu");
}

// A wall clock set back an hour while a failed attempt waits its retry, in this run or across
// a restart, holds the retry no longer than its delay.
TEST(RowStatesFlow, AClockSetBackHoldsNoRetry) {
  struct Case {
    Side side;
    std::string path;  // what the first attempt fails on
    std::chrono::seconds delay;
    bool restart;
  };
  const std::vector<Case> cases = {
      {kSides[0], "/v2/file/create", 10s, false},
      {kSides[0], "/v2/file/create", 10s, true},
      {kSides[1], "/v2/file/get_download_url", 5s, false},
      {kSides[1], "/v2/file/get_download_url", 5s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side.name + (c.restart ? ", after a restart" : ", in one run"));
    Flow f;
    ASSERT_NO_FATAL_FAILURE(f.Start());
    f.model.Fail(c.path, 500, "InternalError", 1000);
    auto t = f.Task(c.side.action, "a.bin", 3);
    ASSERT_FALSE(f.Create(c.side.action, t));
    const std::string id = t->TaskID;
    ASSERT_TRUE(WaitFor([&] {
      auto r = f.Row(c.side.action, id);
      return r && r->State == model::TaskStateRetry;
    }));
    f.model.Fail(c.path, 500, "InternalError", 0);
    if (c.restart) f.End();
    f.clock.SetNow(f.clock.Now() - 1h);
    if (c.restart) {
      ASSERT_NO_FATAL_FAILURE(f.Start());
    } else {
      f.clock.Advance(c.delay + 1s);
    }
    EXPECT_TRUE(WaitFor([&] { return !f.Row(c.side.action, id); }));
  }
}

}  // namespace
}  // namespace datatransfer::taskmanager
