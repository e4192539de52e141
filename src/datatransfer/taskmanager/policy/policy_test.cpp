#include "datatransfer/taskmanager/policy/policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <map>

#include "base/text/text.h"
#include "datatransfer/singlefiletransfer/hash/sha1.h"
#include "datatransfer/taskmanager/test_support.h"
#include "zel-sdk/client/models.h"
#include "zel/errors.h"

namespace datatransfer::taskmanager::policy {
namespace {

using testing::FakeDrive;
using testing::JSONReply;

const std::string kFile = std::string(40, 'f');

model::TransferTask sized(int64_t size) {
  model::TransferTask t;
  t.LocalPath = "/data/a.bin";
  t.Size = size;
  return t;
}

TEST(PolicyTest, UploadPlanningBoundaries) {
  struct Case {
    int64_t size;
    int64_t taskType, partSize, partCount, routines;
  };
  const std::vector<Case> cases = {
      {0, model::TaskTypeSmallFile, 16 * MB, 1, 5},
      {4'194'304, model::TaskTypeSmallFile, 16 * MB, 1, 5},
      {4'194'305, model::TaskTypeMiddleFile, 16 * MB, 1, 5},
      {1 * GB, model::TaskTypeMiddleFile, 128 * MB, 8, 5},
      {1 * GB + 1, model::TaskTypeBigFile, 128 * MB, 9, 5},
      {10 * GB, model::TaskTypeBigFile, 128 * MB, 80, 10},
      {4 * TB, model::TaskTypeBigFile, 5 * GB, 820, 30},
  };
  FileUploadPolicy p(nullptr, 4 * MB, 1 * GB);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto t = sized(c.size);
    EXPECT_FALSE(p.InitTransferTask(base::Context(), t));
    EXPECT_EQ(t.TaskType, c.taskType);
    EXPECT_EQ(t.PartSize, c.partSize);
    EXPECT_EQ(t.PartCount, c.partCount);
    EXPECT_EQ(int64_t(t.ToDoPartList.size()), c.partCount);
    EXPECT_EQ(t.RoutineCount, c.routines);
    EXPECT_EQ(t.MaxRetryCount, 3);
    ASSERT_FALSE(t.ToDoPartList.empty());
    const auto& last = *t.ToDoPartList.back();
    EXPECT_EQ(last.Offset + last.Size, c.size);
  }
}

TEST(PolicyTest, DownloadPlanningBoundaries) {
  struct Case {
    int64_t size;
    int64_t taskType, partSize, partCount;
  };
  const std::vector<Case> cases = {
      {0, model::TaskTypeSmallFile, 16 * MB, 1},
      {4'194'304, model::TaskTypeSmallFile, 16 * MB, 1},
      {4'194'305, model::TaskTypeBigFile, 16 * MB, 1},
      {1 * GB, model::TaskTypeBigFile, 16 * MB, 64},
      {10 * GB, model::TaskTypeBigFile, 64 * MB, 160},
      {4 * TB, model::TaskTypeBigFile, 5 * GB, 820},
  };
  FileDownloadPolicy p(4 * MB);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto t = sized(c.size);
    EXPECT_FALSE(p.InitTransferTask(base::Context(), t));
    EXPECT_EQ(t.TaskType, c.taskType);
    EXPECT_EQ(t.PartSize, c.partSize);
    EXPECT_EQ(t.PartCount, c.partCount);
    EXPECT_EQ(t.Action, model::ActionDownload);
    EXPECT_EQ(t.ActionID.size(), 24u);
    for (const auto& part : t.ToDoPartList) EXPECT_EQ(part->ActionID, t.ActionID);
  }
}

// A size no file of the service can have (above 10,000 parts of 5 GiB, or below zero) fails
// the plan before any part is made, in both directions; the largest size is planned.
TEST(PolicyTest, SizesOutsideWhatTheServiceHoldsFailBeforeAnyPartIsMade) {
  struct Case {
    std::string name;
    int64_t size;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"largest", maxUploadFileSize, false},
      {"one byte more", maxUploadFileSize + 1, true},
      {"2^62", int64_t{1} << 62, true},
      {"largest integer", std::numeric_limits<int64_t>::max(), true},
      {"negative", -1, true},
  };
  FileUploadPolicy up(nullptr, 4 * MB, 1 * GB);
  FileDownloadPolicy down(4 * MB);
  for (const auto& c : cases) {
    for (bool upload : {true, false}) {
      SCOPED_TRACE(c.name + (upload ? " upload" : " download"));
      auto t = sized(c.size);
      const base::Error err = upload ? up.InitTransferTask(base::Context(), t)
                                     : down.InitTransferTask(base::Context(), t);
      if (!c.fails) {
        EXPECT_FALSE(err);
        EXPECT_EQ(t.PartCount, maxUploadPartCount);
        EXPECT_EQ(int64_t(t.ToDoPartList.size()), maxUploadPartCount);
        continue;
      }
      ASSERT_TRUE(base::Is(err, ErrFileSizeOutOfRange)) << err.Text();
      EXPECT_NE(err.Text().find(std::to_string(c.size)), std::string::npos) << err.Text();
      EXPECT_EQ(t.Error, err);
      EXPECT_TRUE(t.ToDoPartList.empty());
    }
  }
  // A failed child keeps the size it was refused for beside an empty one.
  auto child = sized(0);
  child.CloudFileSize = int64_t{1} << 62;
  EXPECT_TRUE(base::Is(down.InitTransferTask(base::Context(), child), ErrFileSizeOutOfRange));
}

TEST(PolicyTest, ADownloadPlannedAgainKeepsItsIDPartSizeAndDoneParts) {
  FileDownloadPolicy p(4 * MB);
  auto t = sized(100 * MB);
  EXPECT_FALSE(p.InitTransferTask(base::Context(), t));
  const std::string id = t.ActionID;
  // Parts 1 and 3 are done; a stored part size of 20 MiB is kept.
  t.PartSize = 20 * MB;
  t.CompletedPartList = {t.ToDoPartList[0], t.ToDoPartList[2]};
  EXPECT_FALSE(p.InitTransferTask(base::Context(), t));
  EXPECT_EQ(t.ActionID, id);
  EXPECT_EQ(t.PartSize, 20 * MB);
  EXPECT_EQ(t.PartCount, 5);
  std::vector<int64_t> todo;
  for (const auto& part : t.ToDoPartList) todo.push_back(part->PartNumber);
  EXPECT_EQ(todo, (std::vector<int64_t>{2, 4, 5}));
  EXPECT_EQ(t.LastCompletedSize, 32 * MB);  // the listed parts' sizes (16 MiB each)
}

TEST(PolicyTest, RefusedParallelPartsTurnParallelOffForLaterTasks) {
  FileUploadPolicy p(nullptr, 4 * MB, 1 * GB);
  auto refused = sized(2 * GB);
  refused.RetryReason = zel::ErrParallelUploadNotSupported.Text();
  EXPECT_FALSE(p.InitTransferTask(base::Context(), refused));
  EXPECT_FALSE(p.ParallelUpload());
  auto next = sized(2 * GB);
  EXPECT_FALSE(p.InitTransferTask(base::Context(), next));
  EXPECT_EQ(next.TaskType, model::TaskTypeMiddleFile);
}

TEST(PolicyTest, ValidateTaskChecksSizeThenExtension) {
  FileUploadPolicy p(nullptr, 4 * MB, 1 * GB);
  auto t = sized(101);
  EXPECT_FALSE(p.ValidateTask(base::Context(), t));
  p.SetMaxFileSize(100);
  EXPECT_EQ(p.ValidateTask(base::Context(), t), ErrUploadSizeExceedLimit);
  EXPECT_EQ(t.Error, ErrUploadSizeExceedLimit);
  p.SetMaxFileSize(-1);
  ASSERT_FALSE(p.SetAllowUploadFileCategoryRegexp("jpg|png"));
  struct Case {
    std::string path;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"/d/a.jpg", true}, {"/d/a.tar.png", true}, {"/d/a.jpgx", false}, {"/d/noext", false}}) {
    auto u = sized(1);
    u.LocalPath = c.path;
    EXPECT_EQ(!p.ValidateTask(base::Context(), u), c.ok) << c.path;
  }
  EXPECT_TRUE(p.SetAllowUploadFileCategoryRegexp("(unclosed"));
  // The error reaches the application's status text: it quotes no more than a short prefix of
  // the expression, however long that was.
  const base::Error long_ = p.SetAllowUploadFileCategoryRegexp("(" + std::string(100'000, 'a'));
  ASSERT_TRUE(long_);
  EXPECT_TRUE(long_.Text().starts_with("error parsing regexp: missing ): \"(aaa")) << long_.Text();
  EXPECT_LT(long_.Text().size(), 200u);
  auto any = sized(1);
  any.LocalPath = "/d/a.exe";
  EXPECT_FALSE(p.ValidateTask(base::Context(), any));  // no check left in force
}

class ResumeTest : public ::testing::Test {
 protected:
  model::TransferTask resumable() {
    model::TransferTask t = sized(40 * MB);
    t.TaskID = "t1";
    t.ActionID = "up-1";
    t.CloudFileID = kFile;
    t.CloudDriveID = "1";
    t.TaskType = model::TaskTypeMiddleFile;
    t.PartSize = 16 * MB;
    return t;
  }
  static model::PartPtr donePart(int64_t n, int64_t size, std::string etag) {
    auto p = std::make_shared<model::TransferPart>();
    p->PartNumber = n;
    p->Size = size;
    p->Etag = std::move(etag);
    p->Completed = true;
    return p;
  }
  std::vector<int64_t> todo(const model::TransferTask& t) {
    std::vector<int64_t> n;
    for (const auto& p : t.ToDoPartList) n.push_back(p->PartNumber);
    return n;
  }

  FakeDrive drive;
  FileUploadPolicy policy{drive.NewZel(), 4 * MB, 1 * GB};
};

TEST_F(ResumeTest, CloudPartsAreKeptAndAPartThatDiffersIsSentAgain) {
  auto t = resumable();
  t.TaskType = model::TaskTypeBigFile;  // parallel parts: any part can go on its own
  // Locally: part 1 done ("e1"), part 2 done but the cloud holds another ETag for it.
  t.CompletedPartList = {donePart(1, 16 * MB, "e1"), donePart(2, 16 * MB, "mine")};
  drive.service.Script(
      {JSONReply(R"({"uploaded_parts":[{"part_number":1,"part_size":16777216,"etag":"e1"},)"
                 R"({"part_number":2,"part_size":16777216,"etag":"theirs"},)"
                 R"({"part_number":3,"part_size":8388608,"etag":"e3"}]})")});
  EXPECT_FALSE(policy.InitTransferTask(base::Context(), t));
  EXPECT_EQ(t.State, model::TaskStateNew);
  EXPECT_EQ(t.ActionID, "up-1");
  EXPECT_EQ(todo(t), std::vector<int64_t>{2});  // part 3 came from the cloud, part 2 again
  EXPECT_EQ(t.LastCompletedSize, 16 * MB + 8 * MB);
  EXPECT_EQ(t.PartCount, 3);
}

std::vector<int64_t> numbers(const model::PartList& parts) {
  std::vector<int64_t> n;
  for (const auto& p : parts) n.push_back(p->PartNumber);
  return n;
}

// The service holds parts the local store lacks (the engine died between the two): they join
// the completed list in part order, so the sequential check passes and nothing is sent twice.
// A sequential upload whose stored part turns out different sends it again with every part
// after it, in order; the lists stay runs of consecutive parts.
TEST_F(ResumeTest, CompletedPartsStayInPartOrderAndSequentialListsStayRuns) {
  struct Case {
    std::string name;
    int64_t taskType;
    std::vector<std::pair<int64_t, std::string>> local;  // part number, ETag
    std::vector<int64_t> completed, todo;
  };
  const std::vector<Case> cases = {
      {"part 1 lacks its row", model::TaskTypeMiddleFile, {{2, "e2"}}, {1, 2}, {3}},
      {"parts 1 and 3 lack rows", model::TaskTypeMiddleFile, {{2, "e2"}}, {1, 2, 3}, {}},
      {"sequential, part 2 differs",
       model::TaskTypeMiddleFile,
       {{1, "e1"}, {2, "mine"}, {3, "e3"}},
       {1},
       {2, 3}},
      {"parallel, part 2 differs",
       model::TaskTypeBigFile,
       {{1, "e1"}, {2, "mine"}, {3, "e3"}},
       {1, 3},
       {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = resumable();
    t.TaskType = c.taskType;
    for (const auto& [n, etag] : c.local) {
      t.CompletedPartList.push_back(donePart(n, n == 3 ? 8 * MB : 16 * MB, etag));
    }
    std::string cloud = R"({"uploaded_parts":[)";
    cloud += R"({"part_number":1,"part_size":16777216,"etag":"e1"},)";
    cloud += R"({"part_number":2,"part_size":16777216,"etag":"e2"})";
    if (c.completed.size() == 3 || c.local.size() == 3) {
      cloud += R"(,{"part_number":3,"part_size":8388608,"etag":"e3"})";
    }
    drive.service.Clear();
    drive.service.Script({JSONReply(cloud + "]}")});
    EXPECT_FALSE(policy.InitTransferTask(base::Context(), t));
    EXPECT_EQ(numbers(t.CompletedPartList), c.completed);
    EXPECT_EQ(todo(t), c.todo);
    int64_t done = 0;
    for (const auto& p : t.CompletedPartList) done += p->Size;
    EXPECT_EQ(t.LastCompletedSize, done);
    EXPECT_EQ(t.PartCount, 3);
  }
}

// An upload the service no longer lists is done only when the cloud file is the local file,
// finished: the service reports it available, of the task's size, with the local content (its
// hash in either case), or where it gives no content hash, finished by the task's own upload. A
// file still being uploaded carries the size and hash of its create call, so those alone prove
// nothing. Anything else starts a fresh upload of every part; the cloud file is named again
// (its content replaced), unless the service says it is gone.
TEST_F(ResumeTest, AnUploadTheServiceForgotIsCompletedOnlyWhenTheCloudFileIsTheLocalOne) {
  testing::TempDir dir("policy-resume");
  const std::string bytes(100, 'x');
  const std::string path = dir.Write("local.bin", bytes);
  const std::string sha1 = "A8B6D5B7B8A6B7D1E6F4C6B5F7A9E5D0D0A3F0B2";  // not of `bytes`
  std::string local;
  {
    singlefiletransfer::hash::Sha1 h;
    h.Update(bytes);
    local = base::text::ToUpper(h.HexSum());
  }
  auto file = [](const std::string& uploadID, int64_t size, const std::string& hash,
                 const std::string& status = "available") {
    std::string body =
        R"({"type":"file","upload_id":")" + uploadID + R"(","size":)" + std::to_string(size);
    if (!hash.empty()) body += R"(,"content_hash":")" + hash + "\"";
    if (!status.empty()) body += R"(,"status":")" + status + "\"";
    return JSONReply(body + "}");
  };
  struct Case {
    std::string name;
    fakes::drive_service::Reply getFile;
    bool completed;
    bool keepsFile = true;
    std::string localPath;  // "" for the file holding `bytes`
  };
  const std::vector<Case> cases = {
      {"the local file", file("up-1", 100, local), true},
      {"hash in lower case", file("up-1", 100, base::text::ToLower(local)), true},
      {"no hash given", file("up-1", 100, ""), true},
      {"other content, same upload", file("up-1", 100, sha1), false},
      {"other size, same upload", file("up-1", 50, ""), false},
      {"an unfinished upload", file("up-1", 0, "", "uploading"), false},
      {"unfinished, with the size and hash of its create", file("up-1", 100, local, "uploading"),
       false},
      {"no status given", file("up-1", 100, local, ""), false},
      {"other upload, the local content", file("up-2", 100, local), true},
      {"other upload, no hash given", file("up-2", 100, ""), false},
      {"no size given", JSONReply(R"({"type":"file","upload_id":"up-1","status":"available"})"),
       false},
      {"local file gone", file("up-1", 100, local), false, true, dir.Path("gone.bin")},
      {"file unreadable", JSONReply(R"({"code":"Forbidden","message":"m"})", 403), false},
      {"file gone", JSONReply(R"({"code":"NotFound","message":"m"})", 404), false, false},
  };
  // The drive and the hosting service are asked for the file each by its own call.
  const std::pair<int64_t, std::string> modes[] = {
      {model::DomainModeStandard, "/v2/file/get"},
      {model::DomainModeHosting, "/v2/hosting/file/get"}};
  for (const auto& [mode, getPath] : modes)
    for (const auto& c : cases) {
      SCOPED_TRACE(getPath + ": " + c.name);
      auto t = resumable();
      t.DomainMode = mode;
      t.LocalPath = c.localPath.empty() ? path : c.localPath;
      t.Size = 100;
      t.CloudFileCreated = true;
      t.CompletedPartList = {donePart(1, 100, "e1")};
      drive.service.Clear();
      drive.service.Script(
          {JSONReply(R"({"code":"NotFound.UploadId","message":"m"})", 404), c.getFile});
      EXPECT_FALSE(policy.InitTransferTask(base::Context(), t));
      const auto requests = drive.service.Requests();
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1].path, getPath);
      if (c.completed) {
        EXPECT_EQ(t.State, model::TaskStaCompleted);
        EXPECT_EQ(t.ActionID, "up-1");  // the history names the upload the task knows
        EXPECT_TRUE(t.ToDoPartList.empty());
        continue;
      }
      // Never reported done for a file that is not the local one: a fresh upload of every
      // part.
      EXPECT_NE(t.State, model::TaskStaCompleted);
      EXPECT_TRUE(t.ActionID.empty());
      EXPECT_TRUE(t.CompletedPartList.empty());
      EXPECT_EQ(t.LastCompletedSize, 0);
      EXPECT_EQ(todo(t), (std::vector<int64_t>{1}));
      // A file the service says is gone is forgotten, the hosting service's as the drive's.
      EXPECT_EQ(t.CloudFileID, c.keepsFile ? kFile : "");
      EXPECT_EQ(t.CloudFileCreated, c.keepsFile);
    }
}

// An upload whose cloud file the service no longer knows (deleted since the upload began) has
// nothing to resume: it is planned afresh, every part to a new upload, and a drive upload names
// no file, so that its create makes a new one.
TEST_F(ResumeTest, AnUploadWhoseCloudFileIsGoneIsPlannedAfresh) {
  const std::string gone = R"({"code":"NotFound","message":"The resource file cannot be found."})";
  const std::pair<int64_t, std::string> modes[] = {
      {model::DomainModeStandard, "/v2/file/get"},
      {model::DomainModeHosting, "/v2/hosting/file/get"}};
  for (const auto& [mode, getPath] : modes) {
    SCOPED_TRACE(getPath);
    auto t = resumable();
    t.DomainMode = mode;
    t.CloudFileCreated = true;
    t.CompletedPartList = {donePart(1, 16 * MB, "e1")};
    drive.service.Clear();
    drive.service.Script({JSONReply(gone, 404), JSONReply(gone, 404)});
    EXPECT_FALSE(policy.InitTransferTask(base::Context(), t));
    const auto requests = drive.service.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, getPath);
    EXPECT_NE(t.State, model::TaskStaCompleted);
    EXPECT_TRUE(t.ActionID.empty());
    EXPECT_TRUE(t.CompletedPartList.empty());
    EXPECT_EQ(t.LastCompletedSize, 0);
    EXPECT_EQ(todo(t), (std::vector<int64_t>{1, 2, 3}));
    // Gone in either domain: the task names no file (a hosting create takes its path anew).
    EXPECT_EQ(t.CloudFileID, "");
    EXPECT_FALSE(t.CloudFileCreated);
  }
}

}  // namespace
}  // namespace datatransfer::taskmanager::policy

namespace datatransfer::taskmanager::policy {
namespace {

// What an attempt's planning does with what an earlier attempt left, before anything is sent:
// an upload goes on only into a file the task may write and of the local file its create
// declared, else it starts afresh (taking the local file as it is now); a task that names a
// cloud file without an upload of its own is done when that file is its finished upload, and
// lets go of one it may not write.
TEST_F(ResumeTest, AnAttemptGoesOnOnlyWithWhatTheTaskMayWriteAndTheFileItDeclared) {
  testing::TempDir dir("policy-attempt");
  const std::string bytes(100, 'x');
  const std::string path = dir.Write("local.bin", bytes);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const model::Time now =
      model::Time::Local(base::UnixTime{st.st_mtim.tv_sec, int32_t(st.st_mtim.tv_nsec)});
  std::string local;
  {
    singlefiletransfer::hash::Sha1 h;
    h.Update(bytes);
    local = base::text::ToUpper(h.HexSum());
  }
  const auto record = [](const std::string& hash) {
    return JSONReply(R"({"type":"file","status":"available","size":100,"content_hash":")" + hash +
                     R"("})");
  };
  // What the service is asked for and answers: the upload's parts, or the named file's record
  // with the local content or other content; "" nothing.
  const std::map<std::string, std::pair<std::string, fakes::drive_service::Reply>> calls = {
      {"parts", {"/v2/file/list_uploaded_parts", JSONReply(R"({"uploaded_parts":[]})")}},
      {"local", {"/v2/file/get", record(local)}},
      {"other", {"/v2/file/get", record(kFile)}},
  };
  enum Outcome { goesOn, afreshIntoIt, afresh, done };
  // What the task records of the file beside its size and modification time: the change time,
  // device and inode as they are, a change time of before (a chmod since), none (a row of an
  // earlier build); and the SHA-1 its create announced.
  enum Identity { same, chmodded, unknown };
  struct Case {
    std::string name;
    std::string actionID;
    bool made;
    std::string mode;
    int64_t recordedSize;
    bool recordedNow;  // the task records the file's modification time
    std::string call;
    Outcome outcome;
    Identity identity = same;
    bool sha1 = false;
  };
  const std::vector<Case> cases = {
      {"the file as declared", "up-1", true, "", 100, true, "parts", goesOn},
      {"another modification time", "up-1", true, "", 100, false, "other", afreshIntoIt},
      {"another size", "up-1", true, "", 60, true, "other", afreshIntoIt},
      {"into the user's file", "up-1", false, "", 100, true, "", afresh},
      {"into the user's file, overwrite", "up-1", false, "overwrite", 100, true, "parts", goesOn},
      {"named, holding the local content", "", false, "", 100, true, "local", done},
      {"named, other content", "", false, "", 100, true, "other", afresh},
      {"named, other content, overwrite", "", false, "overwrite", 100, true, "other", afreshIntoIt},
      {"named, made by the task, other content", "", true, "", 100, true, "other", afreshIntoIt},
      // The size and time alone cannot tell an edit whose time was put back.
      {"a row that records no identity", "up-1", true, "", 100, true, "other", afreshIntoIt,
       unknown},
      {"a chmod since, no SHA-1 to confirm it by", "up-1", true, "", 100, true, "other",
       afreshIntoIt, chmodded},
      {"a chmod since, the content as announced", "up-1", true, "", 100, true, "parts", goesOn,
       chmodded, true},
      {"no identity, the content as announced", "up-1", true, "", 100, true, "parts", goesOn,
       unknown, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = resumable();
    t.LocalPath = path;
    t.Size = c.recordedSize;
    t.LocalModifyAt = c.recordedNow ? now : model::Time::Local(base::UnixTime{1000, 0});
    if (c.identity != unknown) {
      t.LocalDevice = st.st_dev;
      t.LocalInode = st.st_ino;
      t.LocalChangeAt =
          model::Time::Local(base::UnixTime{st.st_ctim.tv_sec, int32_t(st.st_ctim.tv_nsec)});
      if (c.identity == chmodded) t.LocalChangeAt.instant.seconds -= 60;
    }
    if (c.sha1) t.LocalSha1 = local;
    t.ActionID = c.actionID;
    t.CloudFileCreated = c.made;
    t.CheckNameMode = c.mode;
    drive.service.Clear();
    std::vector<std::string> want;
    if (!c.call.empty()) {
      want.push_back(calls.at(c.call).first);
      drive.service.Script({calls.at(c.call).second});
    }
    EXPECT_FALSE(policy.InitUploadAttempt(base::Context(), t));
    std::vector<std::string> asked;
    for (const auto& r : drive.service.Requests()) asked.push_back(r.path);
    EXPECT_EQ(asked, want);
    EXPECT_EQ(t.ActionID.empty(), c.outcome != goesOn);
    EXPECT_EQ(t.CloudFileID == kFile, c.outcome != afresh);
    EXPECT_EQ(t.State == model::TaskStaCompleted, c.outcome == done);
    EXPECT_EQ(t.RapidUpload, c.outcome == done);
    if (c.outcome == afresh || c.outcome == afreshIntoIt) {
      // Planned afresh: the local file as it is now, every part to do.
      EXPECT_EQ(t.Size, 100);
      EXPECT_EQ(t.LocalModifyAt.instant, now.instant);
      EXPECT_TRUE(t.CompletedPartList.empty());
      EXPECT_EQ(todo(t), std::vector<int64_t>{1});
    }
  }
}

}  // namespace
}  // namespace datatransfer::taskmanager::policy
