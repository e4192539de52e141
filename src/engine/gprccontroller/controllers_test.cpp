// The controllers over real task managers: per-user SQLite stores in a temporary folder, and
// the drive service faked on loopback.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "datatransfer/config/config.h"
#include "datatransfer/dao/history_dao.h"
#include "datatransfer/singlefiletransfer/zel/upload/uploader.h"
#include "datatransfer/taskmanager/task_manager.h"
#include "engine/gprccontroller/configuration_controller.h"
#include "engine/gprccontroller/event_stream_controller.h"
#include "engine/gprccontroller/history_controller.h"
#include "engine/gprccontroller/task_controller.h"
#include "engine/gprccontroller/test_env.h"
#include "fakes/drive_service/fake_drive_service.h"
#include "platform/lnk/test_link.h"
#include "zel-sdk/client/client.h"
#include "zel/zel.h"
#include "zel/zelclient/client_factory.h"

namespace engine::gprccontroller {
namespace {

namespace fs = std::filesystem;
namespace model = datatransfer::model;
using fakes::drive_service::Reply;

// The cloud ID of the file in the download tests. The fake's responder looks for it in the request
// body to tell which item is being looked up.
const std::string kFile = std::string(40, '1');

using test::Env;
using test::reply;

// Gives each test its own user, named after the test, and a folder for local files. The
// environment and its fake service are shared, so tests stay apart only by working under their own
// user.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user = Env::Get().User(::testing::UnitTest::GetInstance()->current_test_info()->name());
    files = Env::Get().root / "files" / user;
    fs::create_directories(files);
  }
  // The folder of the user's stores. Tests check whether it exists to learn whether a task manager
  // was made.
  fs::path userDir() const { return Env::Get().root / "data" / "dom" / user; }
  // Makes a file of the given size and returns its full path. The name may hold folders, as in
  // "tree/inner/b.bin", since the parents are made first. The stream is a temporary, so the bytes
  // are written out and the file closed before the path is returned.
  std::string Write(const std::string& name, size_t size) {
    const fs::path p = files / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(size, 'x');
    return p.string();
  }

  std::string user;
  fs::path files;
  base::Context ctx;
  TaskController tasks;
};

// 101 is the smallest count over the limit of 100. The whole call fails, not single items, and the
// two calls differ in whether the limit is checked before the task manager is made.
TEST_F(ControllerTest, MoreThanAHundredItemsAreRefused) {
  ::proto::CreateUploadTransferTaskRequest up;
  up.set_domainid("dom");
  up.set_userid(user);
  // The path need not exist, because the count is refused before any item is examined.
  for (int i = 0; i < 101; ++i) up.add_tasklist()->set_localabspath("/nonexistent");
  auto r = tasks.CreateUploadTransferTask(ctx, up);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ErrTooManyTaskItems");
  EXPECT_FALSE(fs::exists(userDir())) << "no task manager for a refused upload call";

  ::proto::CreateDownloadTransferTaskRequest down;
  down.set_domainid("dom");
  down.set_userid(user);
  for (int i = 0; i < 101; ++i) down.add_tasklist()->set_localpath("/tmp/x");
  // Has to come after the upload half: this call leaves the user's folder behind, and the check
  // that no folder exists would then fail.
  auto d = tasks.CreateDownloadTransferTask(ctx, down);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "ErrTooManyTaskItems");
  EXPECT_TRUE(fs::exists(userDir())) << "the download call makes the manager first";
}

// One call carries a file, a missing path and a folder. The answers come back in request order,
// and a bad item puts its error in its own entry without failing the call or its neighbours.
TEST_F(ControllerTest, UploadItemsBecomeFileAndFolderTasksOrCarryTheirError) {
  const std::string file = Write("a.bin", 7);
  Write("tree/inner/b.bin", 3);
  ::proto::CreateUploadTransferTaskRequest req;
  req.set_domainid("dom");
  req.set_userid(user);
  // The pointer is kept because this same item is copied into a second request at the end of the
  // test.
  auto* f = req.add_tasklist();
  f->set_localabspath(file);
  f->set_clouddriveid("1");
  f->set_cloudparentfileid("root");
  req.add_tasklist()->set_localabspath((files / "missing").string());
  req.add_tasklist()->set_localabspath((files / "tree").string());
  auto r = tasks.CreateUploadTransferTask(ctx, req);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->tasklist_size(), 3);
  EXPECT_EQ(r->domainid(), "dom");

  const auto& fileItem = r->tasklist(0);
  EXPECT_EQ(fileItem.error(), "");
  EXPECT_EQ(fileItem.filetype(), "file");
  EXPECT_EQ(fileItem.filesize(), 7);
  EXPECT_EQ(fileItem.cloudfilename(), "a.bin");
  EXPECT_EQ(fileItem.action(), "upload");
  EXPECT_EQ(fileItem.taskid().size(), 32u);

  const auto& missing = r->tasklist(1);
  // The text is the system's message for a missing path. A refused item still names its action but
  // has no task ID and no file type, which is how it differs from a stored one.
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
  EXPECT_EQ(missing.action(), "upload");
  EXPECT_EQ(missing.taskid(), "");
  EXPECT_EQ(missing.filetype(), "");

  const auto& folder = r->tasklist(2);
  EXPECT_EQ(folder.filetype(), "folder");
  EXPECT_EQ(folder.cloudfilename(), "tree");
  EXPECT_EQ(folder.taskid().size(), 32u);

  // The same file again clashes with the stored task.
  ::proto::CreateUploadTransferTaskRequest again;
  again.set_domainid("dom");
  again.set_userid(user);
  *again.add_tasklist() = *f;
  // The clash is reported on the item while the call succeeds, as with the missing path.
  auto second = tasks.CreateUploadTransferTask(ctx, again);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->tasklist(0).error(), "ErrorTaskAlreadyExisted");
}

TEST_F(ControllerTest, OnlyRegularFilesAndFoldersAreTakenForUpload) {
  // Their bytes may never end, or block the reader for ever: they are refused at once.
  ASSERT_EQ(::mkfifo((files / "fifo").c_str(), 0600), 0);
  // The link is followed before the kind is judged, so the error must speak of the FIFO behind it
  // and not of a link.
  fs::create_symlink(files / "fifo", files / "to-fifo");
  // Each path is paired with the words its error must contain. The checks below index this array
  // by reply position, so requests must be added in this order.
  const std::pair<std::string, std::string> refused[] = {
      {(files / "fifo").string(), "is a FIFO"},
      {(files / "to-fifo").string(), "is a FIFO"},
      {"/dev/zero", "is a character device"},
  };
  ::proto::CreateUploadTransferTaskRequest req;
  req.set_domainid("dom");
  req.set_userid(user);
  for (const auto& [path, kind] : refused) {
    auto* item = req.add_tasklist();
    item->set_localabspath(path);
    item->set_clouddriveid("1");
    item->set_cloudparentfileid("root");
  }
  auto r = tasks.CreateUploadTransferTask(ctx, req);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->tasklist_size(), 3);
  for (int i = 0; i < 3; ++i) {
    const auto& item = r->tasklist(i);
    SCOPED_TRACE(refused[i].first);
    EXPECT_NE(item.error().find(refused[i].second), std::string::npos) << item.error();
    // Searching backwards from position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(item.error().rfind("LocalFileNotRegular: ", 0), 0u) << item.error();
    EXPECT_EQ(item.taskid(), "");
  }
  // Asks the manager itself, so that a task stored in spite of the error in the reply would be
  // noticed.
  auto listed =
      datatransfer::taskmanager::GetTaskManager("dom", user)
          .value()
          ->ListTransferTask(ctx, model::ActionUpload, datatransfer::dao::ListTaskOption{});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->Tasks.empty());
}

// The user has no tasks, so only the shape of the replies is tested. The pause-all reply leaves
// its action empty while the cancel-all reply repeats "upload"; the test holds both as they are.
TEST_F(ControllerTest, AllFormsAndPerTaskFormsOfPauseAndCancel) {
  ::proto::PauseTransferTaskRequest pause;
  pause.set_domainid("dom");
  pause.set_userid(user);
  pause.set_pauseall(true);
  pause.set_pauseallaction("upload");
  auto p = tasks.PauseTransferTask(ctx, pause);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->pauseall());
  EXPECT_EQ(p->pauseallaction(), "");
  EXPECT_EQ(p->tasklist_size(), 0);

  ::proto::CancelTransferTaskRequest cancel;
  cancel.set_domainid("dom");
  cancel.set_userid(user);
  cancel.set_cancelall(true);
  cancel.set_cancelallaction("upload");
  auto c = tasks.CancelTransferTask(ctx, cancel);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->cancelallaction(), "upload");

  ::proto::ResumeTransferTaskRequest resume;
  resume.set_domainid("dom");
  resume.set_userid(user);
  // This test creates neither ID, so the different results come from the spelling of the action:
  // "Upload" comes back without an error, while "upload" is looked up and answers
  // ErrorTaskNotFound.
  auto* capital = resume.add_tasklist();
  capital->set_taskid("t1");
  capital->set_action("Upload");
  auto* unknown = resume.add_tasklist();
  unknown->set_taskid("nope");
  unknown->set_action("upload");
  auto r = tasks.ResumeTransferTask(ctx, resume);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->tasklist_size(), 2);
  EXPECT_EQ(r->tasklist(0).taskid(), "t1");
  EXPECT_EQ(r->tasklist(0).error(), "");
  EXPECT_EQ(r->tasklist(1).error(), "ErrorTaskNotFound");
}

// With no tasks there is no total size to measure progress against, and the answer is 100 rather
// than 0.
TEST_F(ControllerTest, ListingAnEmptySideAnswersFullProgress) {
  ::proto::ListTransferTaskRequest req;
  req.set_domainid("dom");
  req.set_userid(user);
  req.set_action("download");
  auto r = tasks.ListTransferTask(ctx, req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->tasklist_size(), 0);
  EXPECT_EQ(r->totalcount(), 0);
  EXPECT_EQ(r->totalprogress(), 100);
}

// Three downloads in one call: a file whose path needs cleaning, a folder with a trailing slash,
// and a folder whose local name is already taken by a link. The last is refused and the first two
// still succeed.
TEST_F(ControllerTest, DownloadItemsAreCleanedAndCarryTheirStoredID) {
  auto& fake = Env::Get().fake;
  // Made of a different digit from kFile, so a request body holding one ID cannot match the search
  // for the other.
  const std::string folderID(40, '2');
  // Each lookup is answered by the ID it asks for: the file's download starts as soon as its
  // task is stored and may call the service before the folder is looked up.
  fake.SetResponder([folderID](
                        const fakes::drive_service::RecordedRequest& r) -> std::optional<Reply> {
    if (r.path != "/v2/file/get") return std::nullopt;
    // The two raw strings close around the ID and give
    // {"file_id":"111...","type":"file","size":5,...}. The size 5 is what the stored item must
    // report below.
    if (r.body.find(kFile) != std::string::npos) {
      return reply(200, R"({"file_id":")" + kFile +
                            R"(","type":"file","size":5,"content_hash":"AB","crc64_hash":"9"})");
    }
    if (r.body.find(folderID) != std::string::npos) {
      return reply(200, R"({"file_id":")" + folderID + R"(","type":"folder"})");
    }
    return std::nullopt;
  });
  // The fake outlives this test and a failed ASSERT returns early, so a destructor removes the
  // responder on every way out. Otherwise later tests would get these answers.
  struct ClearResponder {
    fakes::drive_service::FakeDriveService& fake;
    ~ClearResponder() { fake.SetResponder({}); }
  } clearResponder{fake};
  ::proto::CreateDownloadTransferTaskRequest req;
  req.set_domainid("dom");
  req.set_userid(user);
  auto* file = req.add_tasklist();
  // The folder "x" is never made: ".." is resolved in the text of the path, so "x/../c.bin"
  // becomes "c.bin" without touching the disk.
  file->set_localpath((files / "x" / ".." / "c.bin").string());
  file->set_clouddriveid("1");
  file->set_cloudfileid(kFile);
  auto* folder = req.add_tasklist();
  // The slash added here must be gone from the path in the reply.
  folder->set_localpath((files / "dir").string() + "/");
  folder->set_clouddriveid("1");
  folder->set_cloudfileid(folderID);
  // The folder a download makes inside the chosen one is made from the chosen folder's
  // descriptor: a link at its name is refused, and nothing is made behind it.
  fs::create_directories(files / "private");
  fs::create_directory_symlink(files / "private", files / "linked");
  auto* linked = req.add_tasklist();
  linked->set_localpath((files / "linked").string());
  linked->set_clouddriveid("1");
  linked->set_cloudfileid(folderID);
  auto r = tasks.CreateDownloadTransferTask(ctx, req);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->tasklist_size(), 3);
  // The expected text is built with the helper for files of the wrong kind, given the link type,
  // so the test follows that helper's wording.
  EXPECT_EQ(r->tasklist(2).error(),
            base::fs::NotRegularFile((files / "linked").string(), S_IFLNK).Text());
  EXPECT_TRUE(fs::is_empty(files / "private"));
  EXPECT_EQ(r->tasklist(0).error(), "");
  EXPECT_EQ(r->tasklist(0).localpath(), (files / "c.bin").string());
  EXPECT_EQ(r->tasklist(0).filesize(), 5);
  EXPECT_EQ(r->tasklist(0).taskid().size(), 32u) << "a stored file item carries its ID";
  EXPECT_EQ(r->tasklist(1).filetype(), "folder");
  EXPECT_EQ(r->tasklist(1).action(), "download");
  EXPECT_EQ(r->tasklist(1).localpath(), (files / "dir").string());
  EXPECT_TRUE(fs::is_directory(files / "dir"));
}

// A local path is absolute, free of NUL and valid UTF-8 (it travels in protocol text fields),
// or its item is refused with a clear error before anything is made, looked up or stored; the
// error quotes no more than a short prefix of the path.
TEST_F(ControllerTest, LocalPathsThatAreNotAbsoluteCleanTextAreRefused) {
  const std::string file = Write("one.bin", 3);
  // The single byte E9 followed by a dot is not valid UTF-8, though Linux accepts it in a file
  // name. The file is really created, so the refusal cannot be put down to a missing file.
  const std::string latin1 = (files / "caf\xe9.bin").string();
  std::ofstream(latin1) << "abc";
  const std::string linkToLatin1 = (files / "shortcut.lnk").string();
  {
    // The shortcut's own name is plain ASCII and only its target holds the bad byte, so the check
    // has to be made on the target as well.
    const auto bytes = platform::lnk::testing::makeLink(latin1);
    std::ofstream(linkToLatin1, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  // The two flags choose which calls a case is tried on. The shortcut case is for uploads only,
  // where the link is read to find its target.
  struct Case {
    std::string path;
    std::string want;
    bool upload = true, download = true;
  };
  // The explicit length 5 keeps the NUL and the four letters after it; without it the literal
  // would end at once. What stands before the NUL is an existing file, so a path cut at the NUL
  // would wrongly be accepted. The names of 5000 characters test how much of a path an error
  // quotes.
  const Case cases[] = {
      {"", "LocalPathNotAbsolute: "},
      {"one.bin", "LocalPathNotAbsolute: "},
      {"./datatransfer.toml", "LocalPathNotAbsolute: "},
      {std::string(5000, 'r') + "/x", "LocalPathNotAbsolute: "},
      {file + std::string("\0tail", 5), "LocalPathHasNUL: "},
      {latin1, "LocalFileNameNotUTF8: "},
      {(files / ("\xff" + std::string(5000, 'n'))).string(), "LocalFileNameNotUTF8: "},
      {linkToLatin1, "LocalFileNameNotUTF8: ", true, false},  // the shortcut's target
  };
  // Refused with its own error, no task, no ID.
  auto refused = [](const ::proto::TaskInfo& info, const std::string& want) {
    EXPECT_TRUE(info.error().starts_with(want)) << info.error();
    // Far below the 5000 characters of the longest paths, so an error quoting the whole path fails
    // here.
    EXPECT_LT(info.error().size(), 200u);
    EXPECT_EQ(info.taskid(), "");
  };
  for (const Case& c : cases) {
    // Printing escapes the NUL and the invalid bytes, and the cut keeps the long paths from
    // filling the output.
    SCOPED_TRACE(testing::PrintToString(c.path.substr(0, 80)));
    if (c.upload) {
      ::proto::CreateUploadTransferTaskRequest up;
      up.set_domainid("dom");
      up.set_userid(user);
      auto* item = up.add_tasklist();
      item->set_localabspath(c.path);
      item->set_clouddriveid("1");
      item->set_cloudparentfileid("root");
      auto r = tasks.CreateUploadTransferTask(ctx, up);
      ASSERT_TRUE(r) << r.error().Text();
      refused(r->tasklist(0), c.want);
      EXPECT_EQ(r->tasklist(0).action(), "upload");
    }
    if (c.download) {
      // Taken just before the call, so that an equal count afterwards shows that no lookup was
      // sent for a refused path.
      const size_t calls = Env::Get().fake.RequestCount();
      ::proto::CreateDownloadTransferTaskRequest down;
      down.set_domainid("dom");
      down.set_userid(user);
      auto* item = down.add_tasklist();
      item->set_localpath(c.path);
      item->set_clouddriveid("1");
      item->set_cloudfileid(kFile);
      auto r = tasks.CreateDownloadTransferTask(ctx, down);
      ASSERT_TRUE(r) << r.error().Text();
      refused(r->tasklist(0), c.want);
      EXPECT_EQ(Env::Get().fake.RequestCount(), calls) << "refused before the service is asked";
    }
  }
  ::proto::ListTransferTaskRequest list;
  list.set_domainid("dom");
  list.set_userid(user);
  // Listed once without an action and once for downloads, after all the cases have run: none of
  // them may have left a task.
  EXPECT_EQ(tasks.ListTransferTask(ctx, list)->tasklist_size(), 0);
  list.set_action("download");
  EXPECT_EQ(tasks.ListTransferTask(ctx, list)->tasklist_size(), 0);
}

// Cleaning works on text alone. In "/a/b/../c" the ".." takes "b" with it, giving "/a/c". A
// relative path stays relative, an empty one becomes ".", and the root keeps its slash because
// nothing would remain without it.
TEST(CleanPath, TakesOutDotsRepeatsAndTrailingSeparators) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/../c", "/a/c"}, {"/a/c/", "/a/c"}, {"a//b/./c", "a/b/c"}, {"", "."}, {"/", "/"},
      {"/a/c//", "/a/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST_F(ControllerTest, HistoryListsClearsAndDeletes) {
  auto manager = datatransfer::taskmanager::GetTaskManager("dom", user);
  ASSERT_TRUE(manager);
  auto dao = (*manager)->GetHistoryDao();
  // Inserted out of time order, so that newest ID first (1000, 2500, 500, 1500) differs from both
  // ascending and descending time.
  for (int64_t end : {1500, 500, 2500, 1000}) {
    model::HistoryEntry e;
    e.LocalPath = "/f" + std::to_string(end);
    e.FileName = "f" + std::to_string(end);
    e.Action = "upload";
    e.FileType = "file";
    // The size equals the end time, so a list sorted by size can be checked through the same
    // completion times.
    e.FileSize = end;
    e.EndTime = model::Time::Local(base::UnixTime{end, 0});
    ASSERT_TRUE(dao->InsertHistory(ctx, e));
  }
  HistoryController history;
  // Lists the history in the given order and returns the completion times in reply order. It also
  // checks that each entry reports its whole size as transmitted. The default limit of 0 still
  // returns all four entries.
  auto list = [&](const std::string& orderBy, int32_t limit = 0) {
    ::proto::ListHistoryRequest req;
    req.set_domainid("dom");
    req.set_userid(user);
    req.set_orderby(orderBy);
    req.set_limit(limit);
    auto r = history.ListHistory(ctx, req);
    EXPECT_TRUE(r);
    std::vector<int64_t> ends;
    for (const auto& item : r->historylist()) {
      ends.push_back(item.completetime());
      EXPECT_EQ(item.transmittedsize(), item.filesize());
    }
    return ends;
  };
  EXPECT_EQ(list(""), (std::vector<int64_t>{1000, 2500, 500, 1500}));  // newest ID first
  EXPECT_EQ(list("CompleteTime desc"), (std::vector<int64_t>{2500, 1500, 1000, 500}));
  EXPECT_EQ(list("FileSize asc"), (std::vector<int64_t>{500, 1000, 1500, 2500}));
  // An order that is not recognised gives the same result as an empty one, and the table is still
  // there for the second listing.
  EXPECT_EQ(list("size; drop table history"), list(""));

  ::proto::ListHistoryRequest minusOne;
  minusOne.set_domainid("dom");
  minusOne.set_userid(user);
  minusOne.set_limit(-1);
  // The reply holds the limit as an unsigned 32-bit number, in which -1 becomes 4294967295.
  EXPECT_EQ(history.ListHistory(ctx, minusOne)->limit(), 4294967295u);

  ::proto::ClearHistoryRequest clear;
  clear.set_domainid("dom");
  clear.set_userid(user);
  // The lower bound is included: 1000 goes along with 1500, while 500 and 2500 lie outside the
  // range and stay.
  clear.set_fromtime(1000);
  clear.set_totime(2000);
  auto cleared = history.ClearHistory(ctx, clear);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->clearsuccess());
  EXPECT_EQ(list("CompleteTime asc"), (std::vector<int64_t>{500, 2500}));

  ::proto::DeleteHistoryRequest del;
  del.set_domainid("dom");
  del.set_userid(user);
  // No entry has this ID. Deleting it is still a success, and the reply repeats the ID asked for.
  del.set_historyid(987654);
  auto deleted = history.DeleteHistory(ctx, del);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->historyid(), 987654u);
}

// Each column is matched by its protocol name and an optional direction is kept. One part that
// does not fit turns the whole order into "id desc": an unknown name, a second space before the
// direction, text after it, or a direction other than those known.
TEST(HistoryOrderBy, RewritesProtocolNamesAndRefusesUnknownColumns) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "id desc"},
      {"CompleteTime desc", "end_time desc"},
      {"FileName asc, FileSize", "file_name asc, file_size"},
      {"ID", "id"},
      {"size desc", "id desc"},
      {"end_time  desc", "id desc"},
      {"end_time desc; delete from history", "id desc"},
      {"end_time sideways", "id desc"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(historyOrderBy(in), want) << in;
}

// Follows a setting from the call into the store and the settings file, then shows what remains of
// an update that fails half-way.
TEST_F(ControllerTest, ConfigurationRoundTrip) {
  ConfigurationController config;
  ::proto::GetConfigRequest get;
  get.set_domainid("dom");
  get.set_userid(user);
  auto before = config.GetConfig(ctx, get);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->version(), "0.0.1");
  EXPECT_EQ(before->uploadsystemmaxcurrency(), 0u);

  ::proto::UpdateConfigRequest history;
  history.set_domainid("dom");
  history.set_userid(user);
  history.set_maxhistorycount(500);
  // Above zero, so the update also hands this count to the running task manager, not only to the
  // store.
  history.set_uploadsystemmaxcurrency(8);
  auto r = config.UpdateConfig(ctx, history);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->maxhistorycount(), 500u);
  EXPECT_EQ(r->uploadsystemmaxcurrency(), 8u);
  EXPECT_EQ(config.GetConfig(ctx, get)->uploadsystemmaxcurrency(), 8u);
  // The reads above might be answered from memory, so the file itself is searched. Only the key is
  // looked for, not its value.
  std::ifstream file(datatransfer::config::DefaultStore().ConfigFile());
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(text.find("uploadsystemmaxcurrency"), std::string::npos) << text;

  // A bad expression fails the call after the settings before it were stored.
  ::proto::UpdateConfigRequest bad;
  bad.set_domainid("dom");
  bad.set_userid(user);
  // UpdateConfig handles the speed before the expression, so 7 is stored by the time "(unclosed"
  // is refused.
  bad.set_downloadsystemmaxspeed(7);
  bad.set_allowuploadfileextregex("(unclosed");
  EXPECT_FALSE(config.UpdateConfig(ctx, bad));
  EXPECT_EQ(config.GetConfig(ctx, get)->downloadsystemmaxspeed(), 7u);
}

// A progress or error stream in memory that fails the test when written to.
template <typename Out>
class NoStream : public proto::ServerStreamWriter<Out> {
 public:
  // Records the failure and then reports success, so the code under test carries on normally and
  // the test fails only through the recorded failure.
  base::Error Send(const Out&) override {
    ADD_FAILURE() << "nothing may be sent";
    return {};
  }
  const base::Context& Context() const override { return ctx_; }

 private:
  base::Context ctx_;
};

// Both streams have to end at once with an error and send nothing. The second request leaves the
// domain ID empty and is refused for that, not for the missing token.
TEST(EventStreams, StreamsOfUsersWithoutATokenAreRefused) {
  EventStreamController events;
  ::proto::TaskProgressRequest progress;
  progress.set_domainid("dom");
  progress.set_userid("never-signed-in");
  NoStream<::proto::TaskProgressResponse> ps;
  EXPECT_EQ(events.TaskProgress(progress, ps).Text(), "NoCredential");
  ::proto::ErrorEventRequest errors;
  errors.set_userid("x");
  NoStream<::proto::ErrorEventResponse> es;
  EXPECT_EQ(events.ErrorNotify(errors, es).Text(), "ErrDomainIDIsEmpty");
  // The refusal has to come before a task manager is made, or the user's store folder would exist.
  EXPECT_FALSE(fs::exists(Env::Get().root / "data" / "dom" / "never-signed-in"));
}

// Both ends belong to the range: 100 and 60000 are taken as they are. Their neighbours 99 and
// 60001 fall back to 300 and are not moved to the nearest end.
TEST(EventStreams, ProgressTickOutsideItsRangeIsThreeHundredMilliseconds) {
  using std::chrono::milliseconds;
  const std::pair<uint32_t, milliseconds> cases[] = {
      {0, milliseconds(300)},         {99, milliseconds(300)},     {100, milliseconds(100)},
      {60'000, milliseconds(60'000)}, {60'001, milliseconds(300)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(progressTick(in), want) << in;
}

// A client that stops reading its error stream holds up the stream's sends; what is published
// meanwhile waits in a bounded backlog, the oldest dropped and counted.
TEST(EventStreams, AnErrorBacklogKeepsTheNewestAndCountsWhatItDropped) {
  errorBacklog backlog;
  // Five more than fit, so entries 0 to 4 are dropped and the oldest one kept is "5".
  const size_t total = kMaxPendingErrors + 5;
  for (size_t i = 0; i < total; ++i) {
    ::proto::ErrorEventInfo info;
    // The error code carries the position in the sequence, which lets the checks see which entries
    // survived and in what order.
    info.set_errorcode(std::to_string(i));
    backlog.Add(std::move(info));
  }
  auto taken = backlog.Take();
  ASSERT_EQ(taken.list.size(), kMaxPendingErrors);
  EXPECT_EQ(taken.list.front().errorcode(), "5");
  EXPECT_EQ(taken.list.back().errorcode(), std::to_string(total - 1));
  EXPECT_EQ(taken.dropped, 5u);
  // Taking empties the list and sets the dropped count back to 0, so the same loss is not reported
  // twice.
  auto next = backlog.Take();
  EXPECT_TRUE(next.list.empty());
  EXPECT_EQ(next.dropped, 0u);
}

TEST(EventStreams, EventOfOneTask) {
  // Ten seconds after the start time set below, which makes the expected speed easy to work out.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'010));
  model::TransferTask t;
  t.Action = model::ActionUpload;
  t.TaskID = "t";
  t.Size = 1000;
  t.State = model::TaskStateProcessing;
  t.StartTime = model::Time::Local(base::UnixTime{1'000'000, 0});
  // Bytes from before this run count towards progress but not speed: 100 + 400 = 500 of 1000 gives
  // 50 percent, while the speed is 400 / 10 = 40.
  t.LastCompletedSize = 100;
  t.TransferredSize.Store(400);
  auto ev = GetEvent(t.Snapshot(), now);
  EXPECT_EQ(ev.state(), "Processing");
  EXPECT_EQ(ev.transspeed(), 40);  // 400 bytes in 10 s
  EXPECT_EQ(ev.transmittedsize(), 500);
  EXPECT_EQ(ev.progress(), 50);
  EXPECT_EQ(ev.starttime(), 1'000'000);
  // The task has no end time set, and the event then shows the start time in its place.
  EXPECT_EQ(ev.endtime(), 1'000'000);

  // The state is still Processing here, so the pause flag alone turns the shown state to Paused
  // and the speed to 0. The error that stops an upload is left out of the event, since a pause is
  // not a failure to show.
  t.Paused = 1;
  t.Error = datatransfer::singlefiletransfer::zel::upload::ErrUploadStop;
  ev = GetEvent(t.Snapshot(), now);
  EXPECT_EQ(ev.state(), "Paused");
  EXPECT_EQ(ev.transspeed(), 0);
  EXPECT_EQ(ev.error(), "");

  // A task with nothing but an error. Its unset start time comes out as the first second of year
  // 1, which is -62135596800 in Unix time, and its size of 0 gives progress 0. Unlike the stop
  // error above, a real error is passed on.
  model::TransferTask never;
  never.Error = base::NewError("QuotaExhausted");
  ev = GetEvent(never.Snapshot(), now);
  EXPECT_EQ(ev.starttime(), -62135596800);
  EXPECT_EQ(ev.progress(), 0);
  EXPECT_EQ(ev.error(), "QuotaExhausted");
  EXPECT_EQ(ev.state(), "Waiting");
}

// A paused task is shown paused, until it has completed: a pause too late to stop a transfer
// leaves its flag on a finished task, which the app must see as Completed.
TEST(EventStreams, APausedTaskIsShownPausedUnlessItCompleted) {
  struct Case {
    model::TaskState state;
    int64_t paused;
    const char* shown;
  };
  // The flag wins over Processing and Retry but not over Completed. The last row has no flag and
  // shows that Completed looks the same either way.
  const Case cases[] = {
      {model::TaskStateProcessing, 1, "Paused"},
      {model::TaskStateRetry, 1, "Paused"},
      {model::TaskStaCompleted, 1, "Completed"},
      {model::TaskStaCompleted, 0, "Completed"},
  };
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'010));
  for (const Case& c : cases) {
    model::TransferTask t;
    t.Action = model::ActionDownload;
    t.State = c.state;
    t.Paused = c.paused;
    EXPECT_EQ(GetEvent(t.Snapshot(), now).state(), c.shown)
        << model::String(c.state) << " paused " << c.paused;
  }
}

}  // namespace
}  // namespace engine::gprccontroller
