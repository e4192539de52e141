// Uploads through a user's engine whose local files change under them in the ways that keep what
// a glance at the file shows (its size, its modification time), whose creates may have gone with
// their replies lost, beside the user's own files and files the user put in the recycle bin:
// each upload is made of one version of its local file, makes or takes one cloud file, and its
// history entry names that file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "base/json/parser.h"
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
using testing::replaceByRename;
using testing::settles;
using testing::takeWrites;
using testing::textOf;
using testing::UploadLosingCreate;
using testing::WaitFor;
using namespace std::chrono_literals;
namespace storage = fakes::object_storage;

constexpr int64_t kTwoParts = 16 * 1024 * 1024 + 100;  // a part of 16 MiB and one of 100 bytes

// The uploaders that send a file in parts.
enum class Uploader { Sequential, Parallel, Hosting };

std::string nameOf(Uploader u) {
  switch (u) {
    case Uploader::Sequential:
      return "sequential";
    case Uploader::Parallel:
      return "parallel";
    case Uploader::Hosting:
      return "hosting";
  }
  return "";
}

// An upload of the local file "a.bin" of `size` bytes ('u'), by `u`. The flow's engine must send
// files of two parts in parallel when `u` is Parallel (Flow::hooks).
worker::TransferTaskPtr uploadBy(Flow& f, Uploader u, int64_t size) {
  auto t = f.Task(model::ActionUpload, "a.bin", size);
  if (u == Uploader::Hosting) {
    t->DomainMode = model::DomainModeHosting;
    t->CloudParentFileID = "/";
  }
  return t;
}

// The bytes of the cloud files the upload of "a.bin" can have made: the hosting path "/a.bin",
// or the drive's files of that name in the root.
std::vector<std::string> cloudCopies(Flow& f, Uploader u) {
  std::vector<std::string> out;
  for (const auto& file : f.model.Files()) {
    const bool its = u == Uploader::Hosting ? file.id == "/a.bin"
                                            : file.parent == "root" && file.name == "a.bin";
    if (its && file.type == "file") out.push_back(file.data);
  }
  return out;
}

// The part numbers a URL request's body asks for.
std::vector<int64_t> askedParts(const std::string& body) {
  std::vector<int64_t> out;
  auto v = base::json::Parse(body);
  const base::json::Value* list = v ? v->Find("part_info_list") : nullptr;
  if (!list || !list->IsArray()) return out;
  for (const auto& p : list->array()) {
    if (const base::json::Value* n = p.Find("part_number")) out.push_back(n->AsInt64().value_or(0));
  }
  return out;
}

// How the local file changes: in place keeping its size and modification time (as `touch -r` or
// a tag editor that keeps the time leave it), in place with a later time, or replaced by a file
// of the same size renamed into place with the old time.
enum class Edit { KeepingTime, LaterTime, Renamed };

// The local file changes while an upload of it runs or between a kill and the next start, by
// each uploader that sends it in parts. The cloud file never holds parts of two versions: it ends
// holding the new bytes whole; only a rename within one run, which leaves the attempt reading
// the file it opened, may end with the old bytes whole. A kill after the service took a part,
// followed by an edit and a first create that the next start has answered 500, is no exception.
TEST(UploadVersionFlow, AnUploadIsNeverCompletedFromTwoVersionsOfItsFile) {
  struct Case {
    Uploader uploader;
    bool restart;  // else within one run
    Edit edit;
    bool createFails;  // the first create after the start is answered 500
  };
  std::vector<Case> cases;
  for (Uploader u : {Uploader::Sequential, Uploader::Parallel, Uploader::Hosting}) {
    for (bool restart : {true, false}) {
      for (Edit e : {Edit::KeepingTime, Edit::Renamed}) cases.push_back({u, restart, e, false});
    }
    cases.push_back({u, true, Edit::LaterTime, true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(nameOf(c.uploader) + (c.restart ? ", across a restart" : ", within one run") +
                 (c.edit == Edit::Renamed     ? ", renamed into place"
                  : c.edit == Edit::LaterTime ? ", edited with a later time"
                                              : ", edited keeping its time") +
                 (c.createFails ? ", the next create answered 500" : ""));
    Flow f;
    f.hooks.parallelUploadAbove = c.uploader == Uploader::Parallel ? 8 * 1024 * 1024 : 0;
    ASSERT_NO_FATAL_FAILURE(f.Start());
    const std::string old(size_t(kTwoParts), 'u');
    const std::string now(size_t(kTwoParts), 'n');
    auto edit = [&](const std::string& path) {
      if (c.edit == Edit::Renamed) {
        replaceByRename(path, now);
      } else {
        testsupport::Rewrite(path, now, c.edit == Edit::LaterTime);
      }
    };
    std::atomic<bool> edited{false};
    std::string path;
    const std::string store = f.Store("upload/task");
    const std::string partsRefused = "parts BEFORE INSERT ON part";
    // The parts that the storage holds from their replies while the file changes within one
    // run: the first one sent, or for the hosting uploader's senders, both.
    const size_t held = c.uploader == Uploader::Hosting ? 2 : 1;
    if (c.restart) {
      // Killed once the service holds a part, before the row stores it.
      refuseWrites(store, partsRefused);
      f.storage.ScriptFaults({{}, {storage::Fault::Stall}});
    } else if (c.uploader == Uploader::Parallel) {
      // The first part is sent and hashed before the second is asked a URL: the file changes
      // in between.
      f.drive.service.SetResponder([&](const fakes::drive_service::RecordedRequest& r) {
        if (r.path == "/v2/file/get_upload_url" && askedParts(r.body) == std::vector<int64_t>{2} &&
            !edited.exchange(true)) {
          const std::string uploadID = textOf(*base::json::Parse(r.body), "upload_id");
          WaitFor([&] { return f.storage.Object("up/" + uploadID + "/1").has_value(); });
          edit(path);
        }
        return f.model.Handle(r);
      });
    } else {
      f.storage.ScriptFaults(std::vector<storage::FaultSpec>(held, {storage::Fault::Hold}));
    }
    auto t = uploadBy(f, c.uploader, kTwoParts);
    path = t->LocalPath;
    ASSERT_FALSE(f.Create(model::ActionUpload, t));
    const std::string id = t->TaskID;
    if (c.restart) {
      ASSERT_TRUE(WaitFor([&] { return f.storage.Stalled() == 1; }));
      f.End();
      f.storage.Release();
      takeWrites(store, partsRefused);
      edit(path);
      if (c.createFails) {
        f.model.Fail(
            c.uploader == Uploader::Hosting ? "/v2/hosting/file/create" : "/v2/file/create", 500,
            "InternalError", 1);
      }
      ASSERT_NO_FATAL_FAILURE(f.Start());
    } else if (c.uploader != Uploader::Parallel) {
      ASSERT_TRUE(WaitFor([&] { return f.storage.Stalled() == int(held); }));
      edit(path);
      f.storage.Release();
    }
    EXPECT_TRUE(settles(f, id)) << f.Shown(model::ActionUpload);

    const auto copies = cloudCopies(f, c.uploader);
    ASSERT_EQ(copies.size(), 1u);
    const bool whole =
        copies[0] == now || (!c.restart && c.edit == Edit::Renamed && copies[0] == old);
    EXPECT_TRUE(whole) << "the cloud file holds neither version whole";
    EXPECT_EQ(f.History().size(), 1u);
  }
}

// A hosting upload goes on after a restart with the part an earlier run sent. The local file
// changes while the resumed attempt asks the service which parts it holds: in that part's bytes
// only, keeping its size and time. The part the service holds is of the earlier version, and the
// service checks no content: the upload is not completed from it.
TEST(UploadVersionFlow, AResumedHostingUploadIsNotCompletedFromAnEarlierVersionsPart) {
  Flow f;
  f.model.objectStorage = nullptr;  // parts go to the fake itself, which can fail one of them
  ASSERT_NO_FATAL_FAILURE(f.Start());
  {
    std::lock_guard lock(f.model.mu);
    f.model.failingParts = {2};
  }
  auto t = uploadBy(f, Uploader::Hosting, kTwoParts);
  ASSERT_FALSE(f.Create(model::ActionUpload, t));
  const std::string id = t->TaskID;
  ASSERT_TRUE(WaitFor([&] { return f.Decisions(id) == 1; }));  // part 1 sent and stored
  f.End();
  {
    std::lock_guard lock(f.model.mu);
    f.model.failingParts.clear();
  }
  const std::string old(size_t(kTwoParts), 'u');
  std::string now = old;
  std::fill_n(now.begin(), 1024, 'n');
  // The plan asks first, then the attempt, once its file is open.
  std::atomic<int> asked{0};
  std::atomic<bool> edited{false};
  f.drive.service.SetResponder([&](const fakes::drive_service::RecordedRequest& r) {
    if (r.path == "/v2/hosting/file/list_uploaded_parts" && ++asked == 2) {
      testsupport::Rewrite(t->LocalPath, now, false);
      edited = true;
    }
    return f.model.Handle(r);
  });
  ASSERT_NO_FATAL_FAILURE(f.Start());
  EXPECT_TRUE(settles(f, id)) << f.Shown(model::ActionUpload);
  EXPECT_TRUE(edited.load());
  EXPECT_EQ(cloudCopies(f, Uploader::Hosting), std::vector<std::string>{now})
      << "the hosting file holds neither version whole";
  f.drive.service.SetResponder({});
}

// A change of the local file's metadata alone while its upload runs (a chmod: its change time
// moves, nothing else) is confirmed against its content: the upload completes at its first
// attempt, by every uploader.
TEST(UploadVersionFlow, AChmodOfTheLocalFileDuringItsUploadDoesNotFailIt) {
  for (Uploader u : {Uploader::Sequential, Uploader::Parallel, Uploader::Hosting}) {
    SCOPED_TRACE(nameOf(u));
    Flow f;
    f.hooks.parallelUploadAbove = u == Uploader::Parallel ? 8 * 1024 * 1024 : 0;
    ASSERT_NO_FATAL_FAILURE(f.Start());
    f.storage.ScriptFaults({{storage::Fault::Hold}});
    auto t = uploadBy(f, u, kTwoParts);
    ASSERT_FALSE(f.Create(model::ActionUpload, t));
    ASSERT_TRUE(WaitFor([&] { return f.storage.Stalled() == 1; }));
    ASSERT_EQ(::chmod(t->LocalPath.c_str(), 0640), 0);
    f.storage.Release();
    EXPECT_TRUE(WaitFor([&] { return !f.Row(model::ActionUpload, t->TaskID); }));
    EXPECT_EQ(f.Decisions(t->TaskID), 0u);
    EXPECT_EQ(cloudCopies(f, u), std::vector<std::string>{std::string(size_t(kTwoParts), 'u')});
  }
}

// A rapid create whose reply was lost made the task's file; the local file is edited before the
// next run. The next run knows that file by what the lost create was made of, as the task's own
// of an earlier version, and gives it the new content: one cloud file of the task, with the new
// bytes, under every name mode that makes a file, and no ErrFileAlreadyExists for its own file.
TEST(UploadVersionFlow, ALostRapidCreatesFileGetsTheLocalFileAsItIsNow) {
  for (const std::string mode : {"auto_rename", "", "refuse"}) {
    SCOPED_TRACE("mode \"" + mode + "\"");
    Flow f;
    ASSERT_NO_FATAL_FAILURE(f.Start());
    const std::string bytes = RapidBytes(f);
    const std::vector<std::string> service = holding(f, bytes);
    const std::set<std::string> before(service.begin(), service.end());
    auto t = UploadLosingCreate(f, "a.bin", bytes, mode);
    const std::string id = t->TaskID;
    ASSERT_EQ(holding(f, bytes, before).size(), 1u);  // the lost create's file
    const std::string now(bytes.size(), 'n');
    ASSERT_NO_FATAL_FAILURE(testsupport::Rewrite(t->LocalPath, now, true));

    ASSERT_NO_FATAL_FAILURE(f.Start());
    EXPECT_TRUE(settles(f, id)) << f.Shown(model::ActionUpload);
    std::vector<std::string> made;
    for (const auto& file : f.model.Files()) {
      if (file.type == "file" && !before.contains(file.id)) made.push_back(file.name);
    }
    EXPECT_EQ(made, std::vector<std::string>{"a.bin"});
    EXPECT_EQ(holding(f, now).size(), 1u);
    const auto history = f.History();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(holding(f, now), std::vector<std::string>{history[0].CloudFileID});
  }
}

// Under "auto_rename" a lost create made "a(1).bin" beside the user's "a.bin". Before the next
// run the user puts "a.bin" in the recycle bin, or deletes it, or the first listing of the folder
// is answered 500: the next run finds the task's "a(1).bin" and makes no second file, whatever
// name is free and whatever a failed listing did not say.
TEST(UploadVersionFlow, ALostCreatesFileIsFoundBeforeAnyCreateThatCouldMakeASecond) {
  enum Then { binned, deleted, listingFails };
  for (Then then : {binned, deleted, listingFails}) {
    SCOPED_TRACE(then == binned    ? "the user's file binned"
                 : then == deleted ? "the user's file deleted"
                                   : "a listing answered 500 once");
    Flow f;
    ASSERT_NO_FATAL_FAILURE(f.Start());
    const std::string bytes = RapidBytes(f);
    const std::vector<std::string> service = holding(f, bytes);
    std::set<std::string> before(service.begin(), service.end());
    const std::string users = f.model.Add("root", "a.bin", "file", 100, std::nullopt);
    before.insert(users);
    auto t = UploadLosingCreate(f, "a.bin", bytes, "auto_rename");
    if (then == binned) f.model.Trash(users);
    if (then == deleted) f.model.Remove(users);
    if (then == listingFails) f.model.Fail("/v2/file/list", 500, "InternalError", 1);

    ASSERT_NO_FATAL_FAILURE(f.Start());
    EXPECT_TRUE(settles(f, t->TaskID)) << f.Shown(model::ActionUpload);
    std::vector<std::string> names;
    for (const auto& id : holding(f, bytes, before)) {
      for (const auto& file : f.model.Files()) {
        if (file.id == id) names.push_back(file.name);
      }
    }
    EXPECT_EQ(names, std::vector<std::string>{"a(1).bin"});
    ASSERT_EQ(f.History().size(), 1u);
    EXPECT_EQ(f.History()[0].FileName, "a(1).bin");
  }
}

// Under "overwrite" the second create names the user's file; its reply is cut after the service
// made the new revision. The outcome was not known, so the next attempt looks and finds the
// revision: one new revision of the user's file, not two.
TEST(UploadVersionFlow, AnOverwriteWhoseReplyIsLostMakesOneRevision) {
  Flow f;
  ASSERT_NO_FATAL_FAILURE(f.Start());
  const std::string bytes = RapidBytes(f);
  const std::string users = f.model.Add("root", "a.bin", "file", 100, std::nullopt);
  std::atomic<int> seen{0};
  f.drive.service.SetResponder([&](const fakes::drive_service::RecordedRequest& r) {
    auto reply = f.model.Handle(r);
    if (r.path == "/v2/file/create" && ++seen == 2) {
      return std::optional<fakes::drive_service::Reply>(
          fakes::drive_service::Reply{500, {}, R"({"code":"InternalError","message":"cut"})"});
    }
    return reply;
  });
  auto t = f.Upload("a.bin", bytes, "overwrite");
  EXPECT_TRUE(settles(f, t->TaskID)) << f.Shown(model::ActionUpload);
  int revisions = 0;
  for (const auto& body : creates(f)) revisions += textOf(body, "file_id") == users;
  EXPECT_EQ(revisions, 1);
  EXPECT_EQ(holding(f, bytes), (std::vector<std::string>{holding(f, bytes).front(), users}));
  ASSERT_EQ(f.History().size(), 1u);
  EXPECT_EQ(f.History()[0].CloudFileID, users);
}

// The user already has "a(1).bin" with the local bytes beside "a.bin", and a lost create of the
// task made "a(2).bin" with them: of the two, the row takes the one its create made.
TEST(UploadVersionFlow, OfTwoFilesWithTheLocalBytesTheRowTakesTheOneItsCreateMade) {
  Flow f;
  ASSERT_NO_FATAL_FAILURE(f.Start());
  const std::string bytes = RapidBytes(f);
  (void)f.model.Add("root", "a.bin", "file", 100, std::nullopt);
  const std::string users = f.model.Add("root", "a(1).bin", "file", 2200, std::nullopt);
  ASSERT_EQ(holding(f, bytes).back(), users);  // 2200 bytes of 'z', as the local file
  auto t = UploadLosingCreate(f, "a.bin", bytes, "auto_rename");
  std::string lost;
  for (const auto& file : f.model.Files()) {
    if (file.name == "a(2).bin") lost = file.id;
  }
  ASSERT_FALSE(lost.empty());

  ASSERT_NO_FATAL_FAILURE(f.Start());
  EXPECT_TRUE(settles(f, t->TaskID)) << f.Shown(model::ActionUpload);
  const auto history = f.History();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].CloudFileID, lost);
  EXPECT_EQ(history[0].FileName, "a(2).bin");
  EXPECT_NE(history[0].CloudFileID, users);
}

// A cloud file in the recycle bin, complete and with the local bytes, is never the upload: not
// the file a rapid upload's row names after a restart, nor a resumed upload's file that the
// service completed before the engine ended. The upload makes a file of its own, and the binned
// one stays as it is.
TEST(UploadVersionFlow, AFileInTheRecycleBinIsNeverTheUpload) {
  struct Case {
    std::string name;
    bool rapid;  // a rapid upload whose Completed was not stored; else the completion's reply
                 // was lost
  };
  const std::vector<Case> cases = {{"a rapid upload's file", true},
                                   {"a completed upload's file", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    ASSERT_NO_FATAL_FAILURE(f.Start());
    const std::string bytes = c.rapid ? RapidBytes(f) : std::string(3000, 'c');
    const std::vector<std::string> service = holding(f, bytes);
    std::set<std::string> before(service.begin(), service.end());
    const std::string store = f.Store("upload/task");
    const std::string refused = c.rapid ? kDoneRefused : kRetryRefused;
    if (!c.rapid) f.model.FailAfterDoing("/v2/file/complete", 500, "InternalError", 1);
    refuseWrites(store, refused);
    auto t = f.Upload("a.bin", bytes);
    const std::string id = t->TaskID;
    ASSERT_TRUE(WaitFor([&] { return c.rapid ? f.Completions(id) == 1 : f.Decisions(id) == 1; }));
    f.End();
    takeWrites(store, refused);
    const auto finished = holding(f, bytes, before);
    ASSERT_EQ(finished.size(), 1u);
    const std::string binned = finished[0];
    f.model.Trash(binned);
    before.insert(binned);

    ASSERT_NO_FATAL_FAILURE(f.Start());
    EXPECT_TRUE(settles(f, id)) << f.Shown(model::ActionUpload);
    const auto history = f.History();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_NE(history[0].CloudFileID, binned);
    EXPECT_EQ(holding(f, bytes, before), std::vector<std::string>{history[0].CloudFileID});
    for (const auto& file : f.model.Files()) {
      if (file.id == binned) {
        EXPECT_TRUE(file.trashed && file.data == bytes);
      }
    }
  }
}

// Under "auto_rename" beside the user's "a.bin", the upload's file is "a(1).bin", and its history
// entry says so on every way the engine learns it after a kill or a lost reply: a lost rapid
// create's file found in the listing, a rapid upload whose file ID was stored but not its
// Completed (recorded as a rapid upload), and an upload whose completion the service carried out
// with the reply lost.
TEST(UploadVersionFlow, TheEntryNamesTheFileTheTaskMadeOnEveryPath) {
  enum Path { lostRapidCreate, rapidNotRecorded, lostCompletion };
  struct Case {
    std::string name;
    Path path;
    bool rapid;
  };
  const std::vector<Case> cases = {
      {"a lost rapid create's file, found by listing", lostRapidCreate, true},
      {"a rapid upload killed after its file ID was stored", rapidNotRecorded, true},
      {"a completion carried out, its reply lost", lostCompletion, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    ASSERT_NO_FATAL_FAILURE(f.Start());
    const std::string bytes = c.rapid ? RapidBytes(f) : std::string(3000, 'c');
    (void)f.model.Add("root", "a.bin", "file", 100, std::nullopt);
    const std::string store = f.Store("upload/task");
    std::string refused = kRetryRefused;
    if (c.path == lostRapidCreate) f.model.FailAfterDoing("/v2/file/create", 500, "E", 1);
    if (c.path == lostCompletion) f.model.FailAfterDoing("/v2/file/complete", 500, "E", 1);
    if (c.path == rapidNotRecorded) refused = kDoneRefused;
    refuseWrites(store, refused);
    auto t = f.Upload("a.bin", bytes, "auto_rename");
    const std::string id = t->TaskID;
    ASSERT_TRUE(WaitFor([&] {
      return c.path == rapidNotRecorded ? f.Completions(id) == 1 : f.Decisions(id) == 1;
    }));
    f.End();
    takeWrites(store, refused);

    ASSERT_NO_FATAL_FAILURE(f.Start());
    EXPECT_TRUE(settles(f, id)) << f.Shown(model::ActionUpload);
    std::string made;
    for (const auto& file : f.model.Files()) {
      if (file.name == "a(1).bin") made = file.id;
    }
    const auto history = f.History();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].FileName, "a(1).bin");
    EXPECT_EQ(history[0].CloudFileID, made);
    EXPECT_EQ(history[0].IsRapidUpload, c.rapid);
  }
}

// What a create is made of is stored with the mark that it may have gone, in the same write:
// the SHA-1 it announces and the local file as the kernel describes it. With the file's ID the
// mark goes, and the name the service gave the file and whether it was a rapid upload are
// stored beside it.
TEST(UploadVersionFlow, TheRowRecordsTheVersionACreateIsMadeOf) {
  Flow f;
  ASSERT_NO_FATAL_FAILURE(f.Start());
  const std::string bytes(3000, 'c');
  (void)f.model.Add("root", "a.bin", "file", 100, std::nullopt);
  f.model.Fail("/v2/file/create", 500, "InternalError", 1);
  auto t = f.Upload("a.bin", bytes, "auto_rename");
  const std::string id = t->TaskID;
  ASSERT_TRUE(WaitFor([&] { return f.Decisions(id) == 1; }));
  singlefiletransfer::hash::Sha1 sha1;
  sha1.Update(bytes);
  struct stat st {};
  ASSERT_EQ(::stat(t->LocalPath.c_str(), &st), 0);
  const std::string columns = "unrecorded_create,local_sha1,size,local_inode,local_device";
  EXPECT_EQ(
      f.Stored("upload/task", id, columns),
      fmt::format("1|{}|3000|{}|{}", base::text::ToUpper(sha1.HexSum()), st.st_ino, st.st_dev));
  EXPECT_NE(f.Stored("upload/task", id, "local_change_at"), "");

  // The next attempt's create goes; the parts are held off so that the row is read as stored.
  f.storage.ScriptFaults({{storage::Fault::Stall}});
  f.clock.Advance(11s);
  ASSERT_TRUE(WaitFor([&] { return f.storage.Stalled() == 1; }));
  EXPECT_EQ(
      f.Stored("upload/task", id, "unrecorded_create,cloud_file_name,rapid_upload,local_sha1"),
      fmt::format("0|a(1).bin|0|{}", base::text::ToUpper(sha1.HexSum())));
  f.End();
  f.storage.Release();
}

// A create the service answered, with the file's ID stored, or refused as the name is taken,
// leaves nothing unknown: the row is not marked, and no later attempt looks for a file of it.
TEST(UploadVersionFlow, AKnownOutcomeIsNotAskedAgain) {
  struct Case {
    std::string name;
    std::string mode;
    bool usersFile;
  };
  const std::vector<Case> cases = {{"the file's ID stored, then a kill", "", false},
                                   {"refused: the name is taken", "refuse", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    ASSERT_NO_FATAL_FAILURE(f.Start());
    if (c.usersFile) (void)f.model.Add("root", "a.bin", "file", 100, std::nullopt);
    if (!c.usersFile) f.storage.ScriptFaults({{storage::Fault::Stall}});
    auto t = f.Upload("a.bin", std::string(3000, 'c'), c.mode);
    const std::string id = t->TaskID;
    if (c.usersFile) {
      ASSERT_TRUE(WaitFor([&] { return f.Decisions(id) == 1; }));
    } else {
      ASSERT_TRUE(WaitFor([&] { return f.storage.Stalled() == 1; }));
      f.End();
      f.storage.Release();
    }
    EXPECT_EQ(f.Stored("upload/task", id, "unrecorded_create"), "0");
    if (c.usersFile) {
      // Its retry: the create goes, and is refused, again, with no look before it.
      f.clock.Advance(11s);
      ASSERT_TRUE(WaitFor([&] { return f.Decisions(id) == 2; }));
    } else {
      ASSERT_NO_FATAL_FAILURE(f.Start());
      EXPECT_TRUE(settles(f, id));
    }
    EXPECT_EQ(f.model.Calls()["/v2/file/list"], 0);
  }
}

// A create whose mark the store refuses is not sent and is no attempt: the row's retries are
// not spent, and it waits before its next try as a refused Processing mark makes it wait, however
// often the schedulers tick. Once the store takes the mark, the upload goes.
TEST(UploadVersionFlow, ACreateWhoseMarkTheStoreRefusesIsNoAttemptAndWaits) {
  Flow f;
  ASSERT_NO_FATAL_FAILURE(f.Start());
  const std::string store = f.Store("upload/task");
  const std::string refusal = "mark BEFORE UPDATE OF unrecorded_create ON task";
  refuseWrites(store, refusal);
  auto t = f.Upload("a.bin", std::string(3000, 'c'));
  const std::string id = t->TaskID;
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(f.mu);
    return !f.events[id].empty();
  }));
  // The schedulers tick every 20 ms meanwhile: the row is not tried again while the clock stands.
  EXPECT_FALSE(WaitFor(
      [&] {
        std::lock_guard lock(f.mu);
        return f.events[id].size() > 1;
      },
      300ms));
  EXPECT_EQ(f.model.Calls()["/v2/file/create"], 0);
  EXPECT_EQ(f.Stored("upload/task", id, "retried_count"), "0");
  takeWrites(store, refusal);
  f.clock.Advance(30s);
  EXPECT_TRUE(WaitFor([&] { return !f.Row(model::ActionUpload, id); }));
  EXPECT_EQ(f.Decisions(id), 0u);
}

}  // namespace
}  // namespace datatransfer::taskmanager
