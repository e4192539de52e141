#include "datatransfer/singlefiletransfer/zel/upload/uploader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "base/fs/fs.h"
#include "base/json/parser.h"
#include "base/text/text.h"
#include "datatransfer/singlefiletransfer/hash/crc64.h"
#include "datatransfer/singlefiletransfer/hash/sha1.h"
#include "datatransfer/singlefiletransfer/zel/parttransfer/errors.h"
#include "datatransfer/singlefiletransfer/zel/upload/base_file_uploader.h"
#include "datatransfer/singlefiletransfer/zel/upload/sha1_digest.h"
#include "fakes/drive_model/drive_model.h"
#include "fakes/object_storage/fake_object_storage.h"
#include "support/files.h"
#include "support/hostile_server.h"
#include "support/scoped.h"
#include "support/test_ca.h"
#include "support/test_server.h"
#include "support/wait.h"
#include "transfer_support/transfer_support.h"
#include "vik/client_pool.h"
#include "zel-sdk/client/models.h"
#include "zel/errors.h"

namespace datatransfer::singlefiletransfer::zel::upload {
namespace {

using fakes::drive_model::DriveModel;
using fakes::drive_model::FileID;
using fakes::drive_service::RecordedRequest;
using fakes::drive_service::Reply;
using namespace ::datatransfer::singlefiletransfer::zel::testing;
using namespace std::chrono_literals;

Reply json(const std::string& body, int status = 200) { return Reply{status, {}, body}; }

Reply json201(const std::string& body) { return json(body, 201); }

std::string sha1Hex(const std::string& bytes) {
  hash::Sha1 h;
  h.Update(bytes);
  return h.HexSum();
}

// A task of each uploader: task type and domain mode.
const std::pair<int64_t, int64_t> kEveryUploader[] = {
    {model::TaskTypeSmallFile, 0},
    {model::TaskTypeMiddleFile, 0},
    {model::TaskTypeBigFile, 0},
    {model::TaskTypeSmallFile, model::DomainModeHosting}};

class UploaderTest : public ::testing::Test {
 protected:
  UploaderTest() { factory = NewUploaderFactory(env.pool, env.conn, env.zel, hooks.Upload()); }

  // A task for `bytes` in parts of `partSize`, of the given type and domain mode.
  model::TransferTask task(const std::string& bytes, int64_t partSize, int64_t taskType,
                           int64_t domainMode = model::DomainModeStandard) {
    const std::string path = dir.File("file.bin");
    WriteFile(path, bytes);
    model::TransferTask t;
    t.TaskID = "t1";
    t.LocalPath = path;
    t.Size = static_cast<int64_t>(bytes.size());
    t.CloudDriveID = "1";
    t.CloudParentFileID = FileID("parent");
    t.TaskType = taskType;
    t.DomainMode = domainMode;
    t.ToDoPartList = PlanParts(t.Size, partSize);
    t.PartCount = static_cast<int64_t>(t.ToDoPartList.size());
    t.PartSize = partSize;
    t.RoutineCount = 3;
    recordVersion(t);
    return t;
  }

  // The task records the version of its local file as it is now, as an attempt's planning
  // records it.
  static void recordVersion(model::TransferTask& t) {
    auto fd = base::fs::OpenFileBeneath("", t.LocalPath);
    ASSERT_TRUE(fd);
    auto state = LocalFileStateOf(fd->Get(), t.LocalPath);
    ASSERT_TRUE(state);
    t.SetVersion(VersionFrom(*state));
  }

  // An earlier run made upload "uold" and stored the first `n` parts of `bytes` in it.
  void storedByEarlierRun(model::TransferTask& t, const std::string& bytes, size_t n) {
    drive.uploads["uold"].fileID = FileID("fold");
    for (size_t i = 0; i < n; ++i) {
      const model::TransferPart& p = *t.ToDoPartList[i];
      drive.uploads["uold"].parts[p.PartNumber] =
          bytes.substr(static_cast<size_t>(p.Offset), static_cast<size_t>(p.Size));
    }
    t.CloudFileID = FileID("fold");
    t.ActionID = "uold";
    t.CompletedPartList.assign(t.ToDoPartList.begin(), t.ToDoPartList.begin() + n);
    t.ToDoPartList.erase(t.ToDoPartList.begin(), t.ToDoPartList.begin() + n);
  }

  base::Error run(model::TransferTask& t, const base::Context& ctx = base::Context()) {
    return factory->GetUploader(ctx, t)->Upload(ctx, t);
  }

  std::vector<std::string> requestPaths() const {
    std::vector<std::string> out;
    for (const auto& r : env.fake.Requests()) {
      out.push_back(r.method == "PUT" ? "PUT " + r.path.substr(r.path.rfind('/') + 1) : r.path);
    }
    return out;
  }

  // The value of `key` in each create request sent, in order ("" where it is not sent).
  std::vector<std::string> createsSent(const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& r : env.fake.Requests()) {
      if (r.path != "/v2/file/create") continue;
      auto body = base::json::Parse(r.body);
      const base::json::Value* v = body ? body->Find(key) : nullptr;
      out.push_back(v && v->IsString() ? v->text() : "");
    }
    return out;
  }

  ServiceEnv env;
  DriveModel drive{env.fake};
  HookLog hooks;
  ScratchDir dir;
  std::shared_ptr<UploaderFactory> factory;
};

struct shapeCase {
  std::string name;
  int64_t taskType;
  int64_t size;
  int64_t partSize;
};

TEST_F(UploaderTest, EachUploaderSendsEveryPartAndReportsInOrder) {
  const shapeCase cases[] = {
      {"single part", model::TaskTypeSmallFile, 1000, 1000},
      {"sequential", model::TaskTypeMiddleFile, 10 * 1024 + 5, 4096},
      {"parallel", model::TaskTypeBigFile, 5 * 4096 + 100, 4096},
  };
  for (const shapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    env.fake.Clear();
    hooks.Reset();
    const std::string bytes = PatternBytes(static_cast<size_t>(c.size), 7);
    model::TransferTask t = task(bytes, c.partSize, c.taskType);
    ASSERT_EQ(run(t).Text(), "");
    EXPECT_EQ(t.State, model::TaskStaCompleted);
    EXPECT_EQ(t.LocalSha1, base::text::ToUpper(sha1Hex(bytes)));
    EXPECT_EQ(drive.PartsOf(t.ActionID), bytes);
    std::vector<std::string> ev = hooks.Events();
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev.front(), "Begin");
    EXPECT_EQ(ev[1], "Created");
    EXPECT_EQ(ev.back(), "Complete");
    EXPECT_EQ(hooks.Count("Part:"), t.ToDoPartList.size());
    EXPECT_EQ(hooks.Count("Canceled"), 0u);
    for (const model::PartPtr& p : t.ToDoPartList) {
      EXPECT_TRUE(p->Completed);
      EXPECT_EQ(p->Etag, fmt::format("\"etag-{}\"", p->PartNumber));
      hash::Crc64 crc;
      const std::string part =
          bytes.substr(static_cast<size_t>(p->Offset), static_cast<size_t>(p->Size));
      crc.Update(part.data(), part.size());
      EXPECT_EQ(p->Crc64, std::to_string(crc.Sum64()));
    }
    std::vector<std::string> paths = requestPaths();
    EXPECT_EQ(paths.front(), "/v2/file/create");
    EXPECT_EQ(paths.back(), "/v2/file/complete");
  }
  // The parallel upload sent a SHA-1 state with every part's URL request, each matching the
  // bytes before the part.
  EXPECT_EQ(drive.ctxChecked, 6);
  EXPECT_TRUE(drive.ctxMismatches.empty())
      << fmt::format("{}", fmt::join(drive.ctxMismatches, ","));
}

TEST_F(UploaderTest, PausedAndCompletedTasksSendNothing) {
  const int64_t types[] = {model::TaskTypeSmallFile, model::TaskTypeMiddleFile,
                           model::TaskTypeBigFile, -1};
  for (int64_t type : types) {
    SCOPED_TRACE(type);
    env.fake.Clear();
    hooks.Reset();
    model::TransferTask paused =
        task("abc", 4096, type < 0 ? 0 : type, type < 0 ? model::DomainModeHosting : 0);
    paused.Paused = 1;
    EXPECT_EQ(run(paused), ErrUploadStop);
    EXPECT_FALSE(paused.Error);
    model::TransferTask done = task("abc", 4096, type < 0 ? 0 : type, type < 0 ? 1 : 0);
    done.State = model::TaskStaCompleted;
    EXPECT_FALSE(run(done));
    EXPECT_EQ(hooks.Events(), (std::vector<std::string>{"Canceled", "Complete"}));
    EXPECT_EQ(env.fake.RequestCount(), 0u);
  }
}

// A rapid upload sends no part. Its cloud file is reported created, for its ID to be stored,
// before it is reported complete; a file whose ID cannot be stored is removed again and the
// attempt fails with the store's error, as any new upload whose IDs cannot be stored.
TEST_F(UploaderTest, RapidUploadSendsNoPart) {
  const std::string bytes = PatternBytes(9000, 3);
  drive.rapidHashes.insert(base::text::ToUpper(sha1Hex(bytes)));
  const base::Error refused = base::NewError("database or disk is full");
  for (bool stored : {true, false}) {
    for (int64_t type : {model::TaskTypeSmallFile, model::TaskTypeMiddleFile}) {
      SCOPED_TRACE(fmt::format("type {}, IDs stored: {}", type, stored));
      env.fake.Clear();
      hooks.Reset();
      drive.deleted.clear();
      hooks.createdFails = stored ? base::Error() : refused;
      model::TransferTask t = task(bytes, 4096, type);
      EXPECT_EQ(run(t), hooks.createdFails);
      EXPECT_TRUE(t.RapidUpload);
      if (stored) {
        EXPECT_EQ(hooks.Events(), (std::vector<std::string>{"Begin", "Created", "Complete"}));
        EXPECT_EQ(requestPaths(), std::vector<std::string>{"/v2/file/create"});
      } else {
        EXPECT_EQ(hooks.Count("Complete"), 0u);
        EXPECT_EQ(drive.deleted, std::vector<std::string>{FileID("frapid")});
        EXPECT_TRUE(t.CloudFileID.empty());
      }
    }
  }
  hooks.createdFails = {};
}

TEST_F(UploaderTest, NameTakenWithoutRapidUploadFailsBeforeAnyPart) {
  drive.takenNames.insert("file.bin");
  model::TransferTask t = task(PatternBytes(5000), 4096, model::TaskTypeMiddleFile);
  t.CheckNameMode = "refuse";
  EXPECT_EQ(run(t), ErrFileAlreadyExists);
  EXPECT_EQ(t.Error, ErrFileAlreadyExists);
  EXPECT_EQ(requestPaths(), std::vector<std::string>{"/v2/file/create"});
  EXPECT_EQ(hooks.Events(), (std::vector<std::string>{"Begin", "Canceled:ErrFileAlreadyExists"}));
}

// A task whose earlier create may have gone unrecorded (carried out, the reply lost) takes a
// complete file of its name that holds the local content as its upload, and sends nothing. A
// file of the name with other content is left as the user had it, and the create goes as the
// task's own name mode says: refused, beside it, renamed, or (that mode alone changing the
// user's file) overwritten. A task with no such create makes its own file.
TEST_F(UploaderTest, ABegunTaskTakesAsItsUploadOnlyAFileWithTheLocalContent) {
  struct Case {
    std::string name;
    std::string mode;
    bool begun;        // an earlier create is unrecorded
    bool sameContent;  // the folder's file of the name holds the local content
    std::string err;
    bool taken;                      // the folder's file is the upload
    std::vector<std::string> names;  // the files of the folder with the local content, after
  };
  const std::vector<Case> cases = {
      {"same content", "", true, true, "", true, {"file.bin"}},
      {"same content, overwrite", "overwrite", true, true, "", true, {"file.bin"}},
      {"same content, refuse", "refuse", true, true, "", true, {"file.bin"}},
      {"other content", "", true, false, "", false, {"file.bin"}},
      {"other content, ignore", "ignore", true, false, "", false, {"file.bin"}},
      {"other content, refuse", "refuse", true, false, "ErrFileAlreadyExists", false, {}},
      {"other content, auto_rename", "auto_rename", true, false, "", false, {"file(1).bin"}},
      {"other content, overwrite", "overwrite", true, false, "", false, {"file.bin"}},
      {"same content, not begun", "", false, true, "", false, {"file.bin", "file.bin"}},
  };
  drive.strict = true;
  const std::string bytes(5000, 'z');  // what the folder's file holds when it is the same
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.fake.Clear();
    hooks.Reset();
    const std::string users =
        drive.Add("root", "file.bin", "file", c.sameContent ? 5000 : 4000, std::nullopt);
    model::TransferTask t = task(bytes, 5000, model::TaskTypeSmallFile);
    t.CloudParentFileID = "root";
    t.CheckNameMode = c.mode;
    t.UnrecordedCreate = c.begun;
    const int puts = drive.Puts();
    EXPECT_EQ(run(t).Text(), c.err);
    EXPECT_EQ(t.RapidUpload, c.taken);
    std::vector<std::string> names;
    for (const auto& f : drive.Files()) {
      if (f.id == users && !c.sameContent && c.mode != "overwrite") {
        EXPECT_EQ(f.data, std::string(4000, 'z'));  // the user's, as it was
      }
      if (f.type == "file" && f.data == bytes) names.push_back(f.name);
      if (f.parent == "root") drive.Remove(f.id);  // the next case starts from an empty folder
    }
    EXPECT_EQ(names, c.names);
    if (c.taken) {
      EXPECT_EQ(t.CloudFileID, users);
      EXPECT_EQ(drive.Puts(), puts);
      EXPECT_FALSE(t.CloudFileCreated);  // the user's, perhaps: never removed
      EXPECT_EQ(hooks.Events(), (std::vector<std::string>{"Begin", "Created", "Complete"}));
    }
  }
}

// That a create goes is recorded before it goes (OnCreating with the mark set), and the mark
// goes again with the file's ID or when the service refused the create; a create whose outcome
// is unknown leaves it set. A create the store cannot record is not sent. A row marked by an
// earlier create is not marked again, and its create looks for that create's file first.
TEST_F(UploaderTest, ThatACreateGoesIsRecordedBeforeItGoes) {
  struct Case {
    std::string name;
    bool marked;                     // an earlier create of the row left the mark
    bool refusedByStore;             // OnCreating cannot store the mark
    int status;                      // the create's reply: 0 for none scripted
    std::string err;                 // the error the upload ends with ("" for none)
    std::vector<std::string> marks;  // what OnCreating stored, in order
    bool markedAfter;
    bool ignoreRapid = false;  // the row's creates announce no content: nothing to look by
  };
  const std::vector<Case> cases = {
      {"the create made the file", false, false, 0, "", {"1"}, false},
      {"the store cannot record it", false, true, 0, "ErrCreateNotRecorded", {}, false},
      {"the service refused it", false, false, 403, "Forbidden", {"1", "0"}, false},
      {"its outcome is unknown", false, false, 500, "InternalError", {"1"}, true},
      {"an earlier create's mark", true, false, 0, "", {"1"}, false},
      {"an earlier create's mark, rapid upload ignored", true, false, 0, "", {"1"}, false, true},
  };
  drive.strict = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.fake.Clear();
    std::vector<std::string> marks;
    bool sentBeforeMark = false;
    UploadCallback cb = hooks.Upload();
    cb.OnCreating = [&](model::TransferTask& t) -> base::Error {
      for (const auto& r : env.fake.Requests()) {
        sentBeforeMark |= t.UnrecordedCreate && r.path == "/v2/file/create";
      }
      if (c.refusedByStore) return base::NewError("database or disk is full");
      marks.push_back(t.UnrecordedCreate ? "1" : "0");
      return {};
    };
    auto uploaders = NewUploaderFactory(env.pool, env.conn, env.zel, cb);
    if (c.status != 0)
      drive.Fail("/v2/file/create", c.status, c.status == 403 ? "Forbidden" : "InternalError", 1);
    model::TransferTask t = task(PatternBytes(3000, 2), 3000, model::TaskTypeSmallFile);
    t.CloudParentFileID = "root";
    t.UnrecordedCreate = c.marked;
    t.IgnoreRapidUpload = c.ignoreRapid;
    const base::Error err = uploaders->GetUploader({}, t)->Upload({}, t);
    EXPECT_EQ(err ? err.Text().substr(0, err.Text().find(':')) : "", c.err);
    EXPECT_EQ(marks, c.marks);
    EXPECT_FALSE(sentBeforeMark);
    EXPECT_EQ(t.UnrecordedCreate, c.markedAfter);
    const std::vector<std::string> modes = createsSent("check_name_mode");
    if (c.refusedByStore) {
      EXPECT_TRUE(modes.empty());
    } else {
      ASSERT_FALSE(modes.empty());
      EXPECT_EQ(modes.front(), "");  // the row's own mode, never a refusing create to look
    }
    // The look, for an earlier mark: the folder is listed before any create goes.
    const std::vector<std::string> paths = requestPaths();
    EXPECT_EQ(!paths.empty() && paths.front() == "/v2/file/list", c.marked && !c.ignoreRapid);
    for (const auto& f : drive.Files()) {
      if (f.parent == "root") drive.Remove(f.id);
    }
  }
}

// A file the task did not make (the user's own, which an earlier attempt took for holding the
// local content) is never named in a create, whatever the row records of it: the create makes
// the task's own file. Under "overwrite", the user's choice, the create names it.
TEST_F(UploaderTest, ACreateNamesOnlyAFileTheTaskMayWrite) {
  struct Case {
    std::string mode;
    bool made;  // the task made the file it names
    bool named;
  };
  const Case cases[] = {{"", false, false},
                        {"auto_rename", false, false},
                        {"overwrite", false, true},
                        {"", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + (c.made ? ", made by the task" : ""));
    env.fake.Clear();
    model::TransferTask t = task(PatternBytes(3000, 5), 3000, model::TaskTypeSmallFile);
    t.CheckNameMode = c.mode;
    t.CloudFileID = FileID("fusers");
    t.CloudFileCreated = c.made;
    ASSERT_EQ(run(t).Text(), "");
    const std::vector<std::string> named = createsSent("file_id");
    ASSERT_FALSE(named.empty());
    EXPECT_EQ(named.back() == FileID("fusers"), c.named);
    EXPECT_EQ(named.front() == FileID("fusers"), c.named);
  }
}

// A local file that changes while every uploader sends it is never completed: the attempt ends
// with ErrLocalFileChanged and no completion is asked for. Nor is a file that is not the one the
// task records when the attempt opens it (another size), before anything is sent; nor one whose
// content is no longer what its create announced when its upload goes on.
TEST_F(UploaderTest, ALocalFileThatChangedIsNeverCompleted) {
  for (const auto& [type, mode] : kEveryUploader) {
    const bool hosting = mode == model::DomainModeHosting;
    SCOPED_TRACE(fmt::format("type {} hosting {}", type, hosting));
    env.fake.Clear();
    const std::string bytes = PatternBytes(3 * 4096, 3);
    model::TransferTask t =
        task(bytes, type == model::TaskTypeSmallFile ? int64_t(bytes.size()) : 4096, type, mode);
    if (hosting) t.CloudParentFileID = "/dir";
    std::once_flag once;
    hooks.onPart = [&](const model::PartPtr&) {
      std::call_once(
          once, [&] { testsupport::Rewrite(t.LocalPath, PatternBytes(bytes.size(), 4), true); });
    };
    const base::Error err = run(t);
    hooks.onPart = {};
    EXPECT_TRUE(base::Is(err, ErrLocalFileChanged)) << err.Text();
    EXPECT_NE(err.Text().find(t.LocalPath), std::string::npos) << err.Text();
    for (const std::string& path : requestPaths()) {
      EXPECT_EQ(path.find("complete"), std::string::npos) << path;
    }
  }

  // Opened as another size than the task records: nothing is sent.
  env.fake.Clear();
  model::TransferTask grown = task(PatternBytes(3000), 3000, model::TaskTypeSmallFile);
  WriteFile(grown.LocalPath, PatternBytes(3100));
  EXPECT_TRUE(base::Is(run(grown), ErrLocalFileChanged));
  EXPECT_TRUE(requestPaths().empty());

  // An upload that goes on after a restart, of other content than its create announced.
  env.fake.Clear();
  const int puts = drive.Puts();
  const std::string bytes = PatternBytes(3 * 1000, 4);
  model::TransferTask resumed = task(bytes, 1000, model::TaskTypeMiddleFile);
  storedByEarlierRun(resumed, bytes, 1);
  resumed.LocalSha1 = base::text::ToUpper(sha1Hex(bytes));
  WriteFile(resumed.LocalPath, PatternBytes(bytes.size(), 9));
  EXPECT_TRUE(base::Is(run(resumed), ErrLocalFileChanged));
  EXPECT_EQ(resumed.LocalSha1, base::text::ToUpper(sha1Hex(bytes)));  // kept for the next look
  EXPECT_EQ(drive.Puts(), puts);
}

// A completion that the service refuses as not the file the create declared
// (InvalidParameterNotMatch), or that gives another content hash than the local SHA-1, is told
// as what explains it, in the reason the user sees: a local file that changed while the
// completion was asked is ErrLocalFileChanged; one that did not keeps the service's reason.
TEST_F(UploaderTest, ACompletionThatALocalChangeExplainsIsToldAsTheChange) {
  struct Case {
    std::string name;
    bool refused;  // else completed with another content hash
    bool changed;  // the local file is edited in place, its time kept, during the call
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"refused, the file changed", true, true, "ErrLocalFileChanged"},
      {"refused, the file as it was", true, false, "InvalidParameterNotMatch"},
      {"another hash, the file changed", false, true, "ErrLocalFileChanged"},
      {"another hash, the file as it was", false, false, "ShaNotMatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.fake.Clear();
    hooks.Reset();
    const std::string bytes = PatternBytes(3 * 1000, 6);
    model::TransferTask t = task(bytes, 1000, model::TaskTypeMiddleFile);
    env.fake.SetResponder([&](const RecordedRequest& r) -> std::optional<Reply> {
      if (r.path != "/v2/file/complete") return drive.Handle(r);
      if (c.changed) testsupport::Rewrite(t.LocalPath, PatternBytes(bytes.size(), 7), false);
      if (c.refused) return json(R"({"code":"InvalidParameterNotMatch","message":"m"})", 400);
      {
        std::lock_guard lock(drive.mu);
        drive.contentHashOverride = std::string(40, 'A');
      }
      return drive.Handle(r);
    });
    const base::Error err = run(t);
    env.fake.SetResponder([&](const RecordedRequest& r) { return drive.Handle(r); });
    drive.contentHashOverride.clear();
    ASSERT_TRUE(err);
    const std::string shown = t.Error.Text();
    EXPECT_EQ(shown.substr(0, shown.find(':')), c.reason);
    EXPECT_EQ(hooks.Events().back(), "Canceled:" + shown);
  }
}

// A single-part upload that goes on after a restart has no URL from a create: when the refresh
// fails, the attempt fails with the refresh's error, and no part goes to an empty URL.
TEST_F(UploaderTest, ASmallUploadWhoseUrlRefreshFailsSendsNothingWithoutAUrl) {
  model::TransferTask t = task(PatternBytes(3000), 3000, model::TaskTypeSmallFile);
  t.CloudFileID = FileID("fold");
  t.ActionID = "uold";
  drive.uploads["uold"].fileID = FileID("fold");
  drive.Fail("/v2/file/get_upload_url", 500, "InternalError", 1);
  EXPECT_EQ(run(t).Text(), ::zel::ErrInternalError.Text());
  EXPECT_EQ(requestPaths(), std::vector<std::string>{"/v2/file/get_upload_url"});
  EXPECT_EQ(hooks.Events().back(), "Canceled:InternalError");
}

// A new upload whose IDs the task manager could not store would be unknown to any later
// attempt: it gets no part, the upload ends with the store's error, and a file the task made
// for it goes again, so that a later create does not find its name taken.
TEST_F(UploaderTest, AnUploadWhoseIDsCannotBeStoredSendsNoPart) {
  hooks.createdFails = base::NewError("database or disk is full");
  for (const auto& [type, mode] : kEveryUploader) {
    const bool hosting = mode == model::DomainModeHosting;
    SCOPED_TRACE(fmt::format("type {} hosting {}", type, hosting));
    env.fake.Clear();
    hooks.Reset();
    drive.deleted.clear();
    const std::string bytes = PatternBytes(3 * 4096, 6);
    model::TransferTask t =
        task(bytes, type == model::TaskTypeSmallFile ? int64_t(bytes.size()) : 4096, type, mode);
    const base::Error err = run(t);
    EXPECT_EQ(err, hooks.createdFails) << err.Text();
    EXPECT_EQ(t.Error, hooks.createdFails);
    EXPECT_EQ(hooks.Events(),
              (std::vector<std::string>{"Begin", "Created", "Canceled:database or disk is full"}));
    EXPECT_EQ(drive.Puts(), 0);
    const std::vector<std::string> sent =
        hosting ? std::vector<std::string>{"/v2/hosting/file/create"}
                : std::vector<std::string>{"/v2/file/create", "/v2/file/delete"};
    EXPECT_EQ(requestPaths(), sent);
    EXPECT_EQ(drive.deleted.size(), hosting ? 0u : 1u);
    EXPECT_TRUE(t.ActionID.empty());
  }
}

// A content hash that differs removes the cloud file only when this upload made it: an
// overwrite's file is the user's earlier one.
TEST_F(UploaderTest, HashMismatchDeletesOnlyAFileThisUploadCreated) {
  struct {
    std::string mode;
    std::vector<std::string> deleted;
  } cases[] = {{"refuse", {FileID("f1")}}, {"overwrite", {}}};
  drive.takenNames.insert("file.bin");
  drive.contentHashOverride = "0000000000000000000000000000000000000000";
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    drive.deleted.clear();
    drive.creates = 0;
    model::TransferTask t = task(PatternBytes(5000), 4096, model::TaskTypeMiddleFile);
    t.CloudFileName = c.mode == "refuse" ? "new.bin" : "file.bin";
    t.CheckNameMode = c.mode;
    EXPECT_EQ(run(t), ErrSha1NotMatch);
    EXPECT_EQ(drive.deleted, c.deleted);
    // The removed file is forgotten; the user's own stays named for the next attempt.
    EXPECT_EQ(t.CloudFileID.empty(), !c.deleted.empty());
    EXPECT_FALSE(t.CloudFileCreated);
  }
  // The overwrite went out as "refuse", then named the existing file.
  std::vector<RecordedRequest> creates;
  for (auto& r : env.fake.Requests()) {
    if (r.path == "/v2/file/create") creates.push_back(r);
  }
  ASSERT_EQ(creates.size(), 3u);
  auto second = base::json::Parse(creates[1].body);
  auto third = base::json::Parse(creates[2].body);
  EXPECT_EQ(second->Find("check_name_mode")->text(), "refuse");
  EXPECT_EQ(second->Find("file_id"), nullptr);
  EXPECT_EQ(third->Find("file_id")->text(), FileID("fusersown"));
}

// A new file is marked as made by the task, so that a later run may remove it; a file that
// existed (an overwrite) is not.
TEST_F(UploaderTest, ANewCloudFileIsMarkedAsMadeByTheTask) {
  drive.takenNames.insert("file.bin");
  for (std::string mode : {"refuse", "overwrite"}) {
    SCOPED_TRACE(mode);
    model::TransferTask t = task(PatternBytes(5000), 4096, model::TaskTypeMiddleFile);
    t.CheckNameMode = mode;
    t.CloudFileName = mode == "refuse" ? "new.bin" : "file.bin";
    ASSERT_EQ(run(t).Text(), "");
    EXPECT_EQ(t.CloudFileCreated, mode == "refuse");
  }
}

// The content check of a resumed upload: the cloud file is removed when an earlier run of the
// task made it, never when it existed before the task.
TEST_F(UploaderTest, AResumedUploadWhoseContentDiffersRemovesOnlyAFileTheTaskMade) {
  drive.contentHashOverride = "0000000000000000000000000000000000000000";
  for (bool made : {true, false}) {
    SCOPED_TRACE(made);
    drive.deleted.clear();
    const std::string bytes = PatternBytes(3 * 1000, 4);
    model::TransferTask t = task(bytes, 1000, model::TaskTypeMiddleFile);
    storedByEarlierRun(t, bytes, 1);
    t.CloudFileCreated = made;
    EXPECT_EQ(run(t), ErrSha1NotMatch);
    EXPECT_EQ(drive.deleted,
              made ? std::vector<std::string>{FileID("fold")} : std::vector<std::string>{});
    EXPECT_EQ(t.CloudFileID, made ? "" : FileID("fold"));
    EXPECT_FALSE(t.CloudFileCreated);
    EXPECT_EQ(hooks.Events().back(), "Canceled:ShaNotMatch");
  }
}

// The content check is the last check of a completion: a file that fails it is never marked
// Completed, not even while its failure is reported, which is when the task manager publishes
// the task and decides its fate.
TEST_F(UploaderTest, AFileThatFailsItsContentCheckIsNeverMarkedCompleted) {
  drive.contentHashOverride = "0000000000000000000000000000000000000000";
  std::vector<std::string> seen;  // the hooks after the begin, each with the task's state
  UploadCallback cb = hooks.Upload();
  cb.OnFileComplete = [&](model::TransferTask& t) {
    seen.push_back("Complete:" + std::string(model::String(t.GetState())));
  };
  cb.OnTaskCanceled = [&](model::TransferTask& t) {
    seen.push_back("Canceled:" + std::string(model::String(t.GetState())));
  };
  auto uploaders = NewUploaderFactory(env.pool, env.conn, env.zel, cb);
  for (int64_t type :
       {model::TaskTypeSmallFile, model::TaskTypeMiddleFile, model::TaskTypeBigFile}) {
    SCOPED_TRACE(type);
    seen.clear();
    const std::string bytes = PatternBytes(3 * 4096 + 7, 5);
    model::TransferTask t =
        task(bytes, type == model::TaskTypeSmallFile ? int64_t(bytes.size()) : 4096, type);
    t.SetState(model::TaskStateProcessing);  // as the worker hands it over
    const base::Error err = uploaders->GetUploader({}, t)->Upload({}, t);
    EXPECT_EQ(err, ErrSha1NotMatch) << err.Text();
    EXPECT_EQ(seen, std::vector<std::string>{"Canceled:Processing"});
    EXPECT_EQ(t.GetState(), model::TaskStateProcessing);
  }
}

TEST_F(UploaderTest, ContentHashComparedIgnoringCaseAndSkippedWhenAbsent) {
  const std::string bytes = PatternBytes(3000, 9);
  for (std::string reply : {sha1Hex(bytes), std::string("-")}) {
    SCOPED_TRACE(reply);
    drive.contentHashOverride = reply;
    model::TransferTask t = task(bytes, 4096, model::TaskTypeSmallFile);
    EXPECT_EQ(run(t).Text(), "");
    EXPECT_TRUE(drive.deleted.empty());
  }
}

TEST_F(UploaderTest, SequentialResumeSendsOnlyTheRemainingParts) {
  const std::string bytes = PatternBytes(5 * 1000, 4);
  model::TransferTask first = task(bytes, 1000, model::TaskTypeMiddleFile);
  storedByEarlierRun(first, bytes, 2);
  ASSERT_EQ(run(first).Text(), "");
  EXPECT_EQ(requestPaths(), (std::vector<std::string>{"/v2/file/get_upload_url", "PUT 3", "PUT 4",
                                                      "PUT 5", "/v2/file/complete"}));
  EXPECT_EQ(drive.urlRequests.back(), (std::vector<int64_t>{3, 4, 5}));
  EXPECT_EQ(drive.PartsOf("uold"), bytes);
  EXPECT_EQ(hooks.Events(),
            (std::vector<std::string>{"Begin", "Part:3", "Part:4", "Part:5", "Complete"}));
  EXPECT_EQ(first.CompletedPartList.size(), 5u);
}

TEST_F(UploaderTest, ParallelResumeHashesTheWholeFileAndAsksOnlyForTheRest) {
  const std::string bytes = PatternBytes(4 * 4096 + 10, 5);
  model::TransferTask t = task(bytes, 4096, model::TaskTypeBigFile);
  storedByEarlierRun(t, bytes, 2);
  ASSERT_EQ(run(t).Text(), "");
  EXPECT_EQ(t.LocalSha1, base::text::ToUpper(sha1Hex(bytes)));
  EXPECT_EQ(drive.urlRequests, (std::vector<std::vector<int64_t>>{{3}, {4}, {5}}));
  EXPECT_EQ(drive.ctxChecked, 3);
  EXPECT_TRUE(drive.ctxMismatches.empty());
  EXPECT_EQ(drive.PartsOf("uold"), bytes);
}

// A failed part fails the upload once every other part has finished; no sender outlives the
// call, so every stored part has had its hook when Upload returns.
TEST_F(UploaderTest, ParallelPartFailureEndsWithUploadFailedAfterTheOthers) {
  drive.failingParts = {2};
  const std::string bytes = PatternBytes(6 * 4096, 6);
  model::TransferTask t = task(bytes, 4096, model::TaskTypeBigFile);
  base::Error err = run(t);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "UploadFailed");
  EXPECT_EQ(drive.StoredParts(t.ActionID), (std::vector<int64_t>{1, 3, 4, 5, 6}));
  EXPECT_EQ(hooks.Count("Part:"), 5u);
  EXPECT_EQ(t.CompletedPartList.size(), 5u);
  EXPECT_EQ(hooks.Count("Canceled"), 1u);
  EXPECT_EQ(hooks.Events().back(), "Canceled:UploadFailed");
  ASSERT_TRUE(t.ToDoPartList[1]->Error);
  EXPECT_EQ(t.ToDoPartList[1]->Error.Text().find("Signature"), std::string::npos);
}

// A stop between parts ends the upload there; what was sent stays completed.
TEST_F(UploaderTest, StopBetweenPartsKeepsWhatWasSent) {
  for (int64_t type : {model::TaskTypeMiddleFile, model::TaskTypeBigFile}) {
    SCOPED_TRACE(type);
    hooks.Reset();
    auto [ctx, cancel] = base::Context::WithCancel(base::Context());
    hooks.onPart = [&](const model::PartPtr& p) {
      if (p->PartNumber == 1) cancel();
    };
    model::TransferTask t = task(PatternBytes(8 * 4096, 2), 4096, type);
    t.RoutineCount = 1;
    const base::Error err = run(t, ctx);
    hooks.onPart = nullptr;
    ASSERT_TRUE(err);
    if (type == model::TaskTypeMiddleFile) {
      EXPECT_EQ(err, ErrUploadStop);
    }
    EXPECT_GE(t.CompletedPartList.size(), 1u);
    EXPECT_LT(t.CompletedPartList.size(), 8u);
    EXPECT_EQ(hooks.Count("Complete"), 0u);
    EXPECT_EQ(hooks.Count("Part:"), t.CompletedPartList.size());
  }
}

// URLs that live 30 s on a storage where a part takes 25 s: every part must leave with a URL
// that outlives it, refreshed when it is about to be sent, also after waiting in a queue.
TEST_F(UploaderTest, EveryPartIsSentWithALiveUrl) {
  struct Case {
    std::string name;
    int64_t taskType;
    int64_t routineCount;
    size_t urlsBeforeFirstPut;  // parallel: every part has its URL before the first goes
  };
  const Case cases[] = {
      {"sequential", model::TaskTypeMiddleFile, 1, 0},
      {"parallel", model::TaskTypeBigFile, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock(std::chrono::system_clock::now());
    {
      std::lock_guard lock(drive.mu);
      drive.slow = &clock;
      drive.urlsBeforeFirstPut = c.urlsBeforeFirstPut;
      drive.expiredPuts = 0;
    }
    auto slowFactory = NewUploaderFactory(env.pool, env.conn, env.zel, hooks.Upload(), clock);
    const std::string bytes = PatternBytes(4 * 4096 + 10, 3);
    model::TransferTask t = task(bytes, 4096, c.taskType);
    t.RoutineCount = c.routineCount;
    const base::Error err =
        slowFactory->GetUploader(base::Context(), t)->Upload(base::Context(), t);
    EXPECT_FALSE(err) << err.Text();
    std::lock_guard lock(drive.mu);
    EXPECT_EQ(drive.expiredPuts, 0);
    drive.slow = nullptr;
  }
}

// A file that became a named pipe after its task was made is refused by every uploader without
// waiting for a writer; a cancel ends the hashing of a file however large.
TEST_F(UploaderTest, AReadThatMightNeverEndIsRefusedOrStoppedByACancel) {
  for (auto [type, domainMode] : kEveryUploader) {
    SCOPED_TRACE(type * 10 + domainMode);
    model::TransferTask t = task(PatternBytes(4096), 4096, type, domainMode);
    ASSERT_EQ(::unlink(t.LocalPath.c_str()), 0);
    ASSERT_EQ(::mkfifo(t.LocalPath.c_str(), 0600), 0);
    auto done = std::async(std::launch::async, [&] { return run(t); });
    const bool ended = done.wait_for(10s) == std::future_status::ready;
    if (!ended) {
      // A reader stuck in the pipe's open: a writer that closes at once lets it go.
      const int w = ::open(t.LocalPath.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    EXPECT_TRUE(ended);
    const base::Error err = done.get();
    EXPECT_TRUE(base::Is(err, base::fs::ErrLocalFileNotRegular)) << err.Text();
    ::unlink(t.LocalPath.c_str());
  }

  // A sparse file of 16 GiB: the hashing would take many seconds; the cancel ends it.
  model::TransferTask t = task("", 1 << 30, model::TaskTypeMiddleFile);
  const int64_t size = int64_t{16} << 30;
  ASSERT_EQ(::truncate(t.LocalPath.c_str(), size), 0);
  recordVersion(t);
  t.ToDoPartList = PlanParts(size, 1 << 30);
  t.PartCount = static_cast<int64_t>(t.ToDoPartList.size());
  t.PartSize = 1 << 30;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  hooks.Reset();
  auto done = std::async(std::launch::async, [&, ctx = ctx] { return run(t, ctx); });
  ASSERT_TRUE(testsupport::Eventually([&] { return hooks.Count("Begin") == 1; }));
  cancel();
  ASSERT_EQ(done.wait_for(300s), std::future_status::ready);
  EXPECT_EQ(done.get(), ErrUploadStop);
  EXPECT_EQ(t.LocalSha1, "") << "the whole file was hashed after the cancel";
}

// The file is swapped for another of its size once its cloud upload is made: after the SHA-1
// of the single-part and sequential uploads, before any part of every uploader. The attempt
// sends only the bytes of the file it opened, and completes with them.
TEST_F(UploaderTest, AFileSwappedDuringAnAttemptChangesNothingItSends) {
  for (const auto& [type, mode] : kEveryUploader) {
    SCOPED_TRACE(type * 10 + mode);
    const std::string bytes = PatternBytes(3 * 4096 + 7, 8);
    model::TransferTask t =
        task(bytes, type == model::TaskTypeSmallFile ? int64_t(bytes.size()) : 4096, type, mode);
    const std::string other = dir.File("other.bin");
    WriteFile(other, PatternBytes(bytes.size(), 9));
    UploadCallback cb = hooks.Upload();
    cb.OnFileCreated = [&](model::TransferTask&) {
      std::filesystem::rename(other, t.LocalPath);
      return base::Error();
    };
    auto uploaders = NewUploaderFactory(env.pool, env.conn, env.zel, cb);
    EXPECT_EQ(uploaders->GetUploader({}, t)->Upload({}, t).Text(), "");
    EXPECT_TRUE(drive.PartsOf(t.ActionID) == bytes) << "not the bytes of the file first opened";
    if (mode != model::DomainModeHosting) {
      EXPECT_EQ(t.LocalSha1, base::text::ToUpper(sha1Hex(bytes)));
    }
  }
}

// Refreshes ask for at most 100 parts each, starting at the part about to be sent, so the
// part at position 100 gets a URL of its own.
TEST_F(UploaderTest, UrlRefreshesCoverEveryPartInSlicesOfAHundred) {
  const std::string bytes = PatternBytes(250);
  model::TransferTask t = task(bytes, 1, model::TaskTypeMiddleFile);
  t.CloudFileID = FileID("fold");
  t.ActionID = "uold";
  drive.uploads["uold"].fileID = FileID("fold");
  ASSERT_EQ(run(t).Text(), "");
  ASSERT_EQ(drive.urlRequests.size(), 3u);
  EXPECT_EQ(drive.urlRequests[0].front(), 1);
  EXPECT_EQ(drive.urlRequests[0].size(), 100u);
  EXPECT_EQ(drive.urlRequests[1].front(), 101);
  EXPECT_EQ(drive.urlRequests[2].size(), 50u);
  EXPECT_EQ(drive.PartsOf("uold"), bytes);
}

TEST_F(UploaderTest, CreateRequestForm) {
  model::TransferTask t = task(PatternBytes(10), 4, model::TaskTypeBigFile);
  t.ParallelUpload = true;
  t.LocalSha1 = "ABC";
  t.LocalModifyAt.instant = {1700000000, 123456789};
  t.CheckNameMode = "overwrite";
  zelsdk::client::CreateFileRequest req = baseFileUploader::getCreateFileRequest(t);
  EXPECT_EQ(req.CheckNameMode, "refuse");
  EXPECT_EQ(req.ContentHash, "ABC");
  EXPECT_EQ(req.LocalModifiedAt, "2023-11-14T22:13:20.123Z");
  ASSERT_TRUE(req.PartInfoList);
  EXPECT_EQ(req.PartInfoList->size(), 1u);
  EXPECT_FALSE(req.PreHash || req.ProofCode || req.Location || req.UserMeta || req.FileId);
  t.IgnoreRapidUpload = true;
  t.ParallelUpload = false;
  t.LocalModifyAt = {};
  req = baseFileUploader::getCreateFileRequest(t);
  EXPECT_FALSE(req.ContentHash || req.ContentHashName);
  EXPECT_EQ(req.PartInfoList->size(), 3u);
  EXPECT_EQ(req.LocalModifiedAt, "0001-01-01T00:00:00.000Z");
}

TEST_F(UploaderTest, HostingUploadRefreshesAllUrlsOnceAndCompletesWithoutHash) {
  const std::string bytes = PatternBytes(12 * 100, 8);
  model::TransferTask t = task(bytes, 100, model::TaskTypeSmallFile, model::DomainModeHosting);
  t.CloudParentFileID = "/dir";
  ASSERT_EQ(run(t).Text(), "");
  EXPECT_EQ(t.CloudFileID, "/dir/file.bin");
  EXPECT_EQ(drive.urlRequests.size(), 1u);
  EXPECT_EQ(drive.urlRequests[0].size(), 12u);
  EXPECT_EQ(drive.PartsOf(t.ActionID), bytes);
  EXPECT_TRUE(t.LocalSha1.empty());
  EXPECT_EQ(hooks.Events().back(), "Complete");
  for (const auto& r : env.fake.Requests()) {
    EXPECT_EQ(r.body.find("content_hash"), std::string::npos);
  }
}

// A hosting task that comes back goes on with its earlier upload while that upload still
// holds the stored parts; otherwise it starts a new one and sends every part to it.
TEST_F(UploaderTest, HostingResumeReusesTheEarlierUploadOnlyWhileItHoldsTheParts) {
  const std::string bytes = PatternBytes(4 * 100, 8);
  for (bool stillThere : {true, false}) {
    SCOPED_TRACE(stillThere);
    env.fake.Clear();
    drive.urlRequests.clear();
    drive.uploads.clear();
    model::TransferTask t = task(bytes, 100, model::TaskTypeBigFile, model::DomainModeHosting);
    t.CloudFileID = "/dir/file.bin";
    t.ActionID = "uold";
    if (stillThere) drive.uploads["uold"].parts[1] = bytes.substr(0, 100);
    t.ToDoPartList[0]->Etag = "\"etag-1\"";
    t.CompletedPartList.assign(t.ToDoPartList.begin(), t.ToDoPartList.begin() + 1);
    t.ToDoPartList.erase(t.ToDoPartList.begin());
    ASSERT_EQ(run(t).Text(), "");
    EXPECT_EQ(drive.PartsOf(t.ActionID), bytes);
    EXPECT_EQ(t.ActionID == "uold", stillThere);
    EXPECT_EQ(drive.urlRequests.at(0).size(), stillThere ? 3u : 4u);
    EXPECT_EQ(t.CompletedPartList.size(), 4u);
  }
}

TEST(Sha1DigestTest, FreshStateForms) {
  YMTSha1Digest d;
  auto ctx = d.ToSha1Ctx(0);
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(ctx->H);
  EXPECT_EQ(*ctx->H, (std::vector<std::optional<int64_t>>{1732584193, 4023233417, 2562383102,
                                                          271733878, 3285377520}));
  EXPECT_EQ(ctx->PartOffset, 0);
  auto b64 = d.ToBase64JsonCtx();
  ASSERT_TRUE(b64);
  EXPECT_EQ(*b64,
            base::text::Base64Encode(
                R"({"hash_type":"sha1","h0":"1732584193","h1":"4023233417","h2":"2562383102",)"
                R"("h3":"271733878","h4":"3285377520","Nl":"0","Nh":"0","data":"","num":"0"})"));
  hash::Sha1 h;
  h.Update("abc");
  d.FromHash(h);
  EXPECT_FALSE(d.ToSha1Ctx(3));  // a part must start on a block boundary
}

}  // namespace
}  // namespace datatransfer::singlefiletransfer::zel::upload

namespace datatransfer::singlefiletransfer::zel::upload {
namespace {

namespace storage = ::fakes::object_storage;
using fakes::drive_service::RecordedRequest;
using fakes::drive_service::Reply;
using namespace ::datatransfer::singlefiletransfer::zel::testing;
using namespace std::chrono_literals;

// A pause reaches a part whose storage has stopped answering: Upload returns with every
// sender ended, and on every uploader the stopped part is a stop, in the result and in the
// task, never a failure to retry or to show.
TEST(UploaderStorageTest, PauseReachesAStalledPart) {
  for (auto [type, domainMode] : kEveryUploader) {
    SCOPED_TRACE(type);
    storage::FakeObjectStorage store;
    ServiceEnv env;
    HookLog hooks;
    ScratchDir dir;
    const int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() +
                            3600;
    env.fake.SetResponder([&](const RecordedRequest& r) -> std::optional<Reply> {
      if (r.path == "/v2/file/create") {
        return json201(fmt::format(R"({{"file_id":"{}","upload_id":"u1","file_name":"s.bin"}})",
                                   FileID("f1")));
      }
      if (r.path == "/v2/hosting/file/create") {
        return json201(R"({"file_path":"/dir/s.bin","upload_id":"u1"})");
      }
      if (r.path == "/v2/file/get_upload_url" || r.path == "/v2/hosting/file/get_upload_url") {
        auto body = base::json::Parse(r.body);
        std::string list;
        for (const auto& e : body->Find("part_info_list")->array()) {
          const std::string n = e.Find("part_number")->text();
          list += fmt::format(R"({}{{"part_number":{},"upload_url":"{}"}})",
                              list.empty() ? "" : ",", n, store.Presign("u1/" + n, expires));
        }
        return json(R"({"part_info_list":[)" + list + "]}");
      }
      return std::nullopt;
    });
    auto factory = NewUploaderFactory(env.pool, env.conn, env.zel, hooks.Upload());
    model::TransferTask t;
    t.TaskID = "t1";
    t.LocalPath = dir.File("s.bin");
    WriteFile(t.LocalPath, PatternBytes(4 * 4096));
    t.Size = 4 * 4096;
    t.CloudDriveID = "1";
    t.CloudParentFileID = FileID("parent");
    t.TaskType = type;
    t.DomainMode = domainMode;
    // The single-part uploader sends the file as one part; the others in four.
    const int64_t partSize = type == model::TaskTypeSmallFile && domainMode == 0 ? t.Size : 4096;
    t.ToDoPartList = PlanParts(t.Size, partSize);
    t.PartCount = static_cast<int64_t>(t.ToDoPartList.size());
    t.PartSize = partSize;
    t.RoutineCount = 2;
    store.ScriptFaults({storage::FaultSpec{storage::Fault::Stall}});
    std::optional<base::Error> result = CancelWhenStalled(
        [&](const base::Context& ctx) { return factory->GetUploader(ctx, t)->Upload(ctx, t); },
        [&] { return store.Stalled() > 0; });
    ASSERT_TRUE(result);
    EXPECT_TRUE(base::Is(*result, parttransfer::ErrTransferStopped) || *result == ErrUploadStop)
        << result->Text();
    EXPECT_EQ(hooks.Count("Canceled"), 1u);
    EXPECT_EQ(hooks.Count("Canceled:ErrUploadStop"), 1u);
    EXPECT_EQ(t.GetError(), ErrUploadStop) << t.GetError().Text();
    EXPECT_EQ(hooks.Count("Complete"), 0u);
    store.Release();
  }
}

// A one-part task of the sequential uploader, whose every service call ends the upload when it
// fails.
model::TransferTask onePartTask(const ScratchDir& dir) {
  model::TransferTask t;
  t.TaskID = "t1";
  t.LocalPath = dir.File("s.bin");
  WriteFile(t.LocalPath, PatternBytes(4096));
  t.Size = 4096;
  t.CloudDriveID = "1";
  t.CloudParentFileID = FileID("parent");
  t.TaskType = model::TaskTypeMiddleFile;
  t.ToDoPartList = PlanParts(t.Size, t.Size);
  t.PartCount = 1;
  t.PartSize = t.Size;
  return t;
}

// A create call whose reply's headers come at once and whose body then trickles, each byte
// well inside the silence limit, ends at the limit on the whole exchange, as a network
// failure (which the task retries) whose record says why. The silence limit is longer than the
// exchange's, so that however late the service's thread runs, only the exchange's limit can
// end the call.
TEST(UploaderServiceLimitsTest, ACreateCallWhoseReplyTricklesFailsAsANetworkFailure) {
  testsupport::ScopedHook limits(
      vik::serviceLimits,
      vik::ServiceLimits{.connect = 5s, .tlsHandshake = 5s, .silence = 5s, .exchange = 1500ms});
  const std::string reply =
      fmt::format(R"({{"file_id":"{}","upload_id":"u1","file_name":"s.bin","pad":"{}"}})",
                  FileID("f1"), std::string(700, 'p'));
  testsupport::HostileServer service;
  // A byte every 100 ms: over a minute for the whole reply.
  service.OnAnyOtherPath(testsupport::TricklingJsonReply("201 Created", reply, 10));
  service.Start();
  ServiceEnv env(fmt::format("127.0.0.1:{}", service.port()));
  HookLog hooks;
  ScratchDir dir;
  auto factory = NewUploaderFactory(env.pool, env.conn, env.zel, hooks.Upload());
  model::TransferTask t = onePartTask(dir);
  const base::Context ctx;
  auto upload =
      std::async(std::launch::async, [&] { return factory->GetUploader(ctx, t)->Upload(ctx, t); });
  const bool hung = upload.wait_for(10s) != std::future_status::ready;
  if (hung) service.Stop();  // the peer's close ends the call
  const base::Error err = upload.get();
  EXPECT_FALSE(hung) << "the create call was still reading after 10 s";
  EXPECT_EQ(err, ::zel::ErrNetworkFailed) << err.Text();
  EXPECT_EQ(hooks.Count("Canceled:ErrNetworkFailed"), 1u);
  EXPECT_NE(env.log.Text().find("the exchange took longer than 1500 ms"), std::string::npos)
      << env.log.Text();
}

// A redirect that a service call cannot follow, to plain http from the create call or the
// upload-URL call, or one redirect after another on the latter, ends the upload with an error
// that names it (the refused place without its query), and the create path logs it too.
// Nothing reaches the plain http peer.
TEST(UploaderServiceLimitsTest, ARedirectAServiceCallCannotFollowEndsTheUploadWithItsCause) {
  if (!testsupport::TestPki().ok) GTEST_SKIP() << "the openssl command could not make certificates";
  testsupport::ScopedEnv trust("SSL_CERT_FILE", testsupport::TestPki().ca_file.string());
  testsupport::TestServer plain(testsupport::TestServer::Connections::OneRequestEach);
  plain.Serve("/v2/file/create", 201, "{}");
  plain.Serve("/v2/file/get_upload_url", 200, "{}");
  plain.Start();
  struct Case {
    const char* name;
    std::string redirected;  // the call that is redirected
    bool loop;               // to itself over https, else to the plain peer
    std::string says;
  };
  const std::string refused = ": http: redirect from https to plain http refused";
  const Case cases[] = {
      {"a 302 on the create call", "/v2/file/create", false,
       "a 302 redirect to " + plain.Url("/v2/file/create") + refused},
      {"a 307 on the upload-URL call", "/v2/file/get_upload_url", false,
       "a 307 redirect to " + plain.Url("/v2/file/get_upload_url") + refused},
      {"a 307 loop on the upload-URL call", "/v2/file/get_upload_url", true,
       "stopped after 10 redirects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TestServer service(
        std::make_unique<httplib::SSLServer>(testsupport::TestPki().server_cert.c_str(),
                                             testsupport::TestPki().server_key.c_str()),
        testsupport::TestServer::Connections::OneRequestEach);
    auto redirect = [&](const httplib::Request& req, httplib::Response& res) {
      service.Record(req);
      res.status = c.redirected == "/v2/file/create" ? 302 : 307;
      res.set_header("Location", (c.loop ? service.Url(c.redirected, "127.0.0.1", "https")
                                         : plain.Url(c.redirected)) +
                                     "?token=secret-value");
    };
    service->Post("/v2/file/create", [&](const httplib::Request& req, httplib::Response& res) {
      if (c.redirected == req.path) return redirect(req, res);
      service.Record(req);
      res.status = 201;
      res.set_content(
          fmt::format(R"({{"file_id":"{}","upload_id":"u1","file_name":"s.bin"}})", FileID("f1")),
          "application/json");
    });
    service->Post("/v2/file/get_upload_url", redirect);
    service.Start();
    ServiceEnv env(service.host(), "https");
    HookLog hooks;
    ScratchDir dir;
    auto factory = NewUploaderFactory(env.pool, env.conn, env.zel, hooks.Upload());
    model::TransferTask t = onePartTask(dir);
    const base::Context ctx;
    const base::Error err = factory->GetUploader(ctx, t)->Upload(ctx, t);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.says), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().find("secret-value"), std::string::npos) << err.Text();
    EXPECT_EQ(hooks.Count("Canceled:" + err.Text()), 1u);
    EXPECT_NE(env.log.Text().find("RedirectFailed"), std::string::npos) << env.log.Text();
    EXPECT_TRUE(plain.received().empty()) << plain.received().size() << " requests went there";
  }
}

}  // namespace
}  // namespace datatransfer::singlefiletransfer::zel::upload
