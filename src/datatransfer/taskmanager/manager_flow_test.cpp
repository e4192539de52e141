// Whole flows through a user's task manager, its schedulers, workers and the real transfer
// engine, against a drive service and object storage faked on one loopback server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/json/parser.h"
#include "base/text/text.h"
#include "datatransfer/dao/history_dao.h"
#include "datatransfer/singlefiletransfer/hash/sha1.h"
#include "datatransfer/taskmanager/task_manager.h"
#include "datatransfer/taskmanager/test_support.h"

namespace datatransfer::taskmanager {
namespace {

using fakes::drive_service::RecordedRequest;
using fakes::drive_service::Reply;
using testing::FakeDrive;
using testing::TempDir;
using testing::WaitFor;
using namespace std::chrono_literals;

std::string fileID(int n) {
  std::string s = "f" + std::to_string(n);
  s.resize(40, '0');
  return s;
}

// Folders, uploads and their parts, enough for the uploaders and the upload scan.
class DriveModel {
 public:
  explicit DriveModel(FakeDrive& drive) : drive_(drive) {
    drive.service.SetResponder([this](const RecordedRequest& r) { return handle(r); });
  }
  ~DriveModel() { drive_.service.SetResponder({}); }

  // The bytes stored under each completed file's name, and the PUTs each part got.
  std::map<std::string, std::string> Completed() {
    std::lock_guard lock(mu_);
    return completed_;
  }
  int Puts() {
    std::lock_guard lock(mu_);
    return puts_;
  }
  int PutsOf(int64_t part) {
    std::lock_guard lock(mu_);
    return putsOf_[part];
  }
  // PUTs of part `n` wait until Release, then fail; 0: none waits.
  void HoldPart(int64_t n) {
    std::lock_guard lock(holdMu_);
    held_ = n;
  }
  bool Holding() {
    std::lock_guard lock(holdMu_);
    return holding_;
  }
  void Release() {
    std::lock_guard lock(holdMu_);
    held_ = 0;
    holdCv_.notify_all();
  }

 private:
  struct upload {
    std::string name, fileID;
    std::map<int64_t, std::string> parts;
  };
  static Reply json(int status, std::string body) { return Reply{status, {}, std::move(body)}; }

  std::string partList(const std::string& uploadID, const base::json::Value* asked) {
    std::string out = "[";
    if (asked) {
      for (const auto& e : asked->array()) {
        const int64_t n = e.Find("part_number")->AsInt64().value_or(0);
        if (out.size() > 1) out += ",";
        out += fmt::format(R"({{"part_number":{},"upload_url":"http://{}/store/{}/{}"}})", n,
                           drive_.service.host(), uploadID, n);
      }
    }
    return out + "]";
  }

  std::optional<Reply> handle(const RecordedRequest& r) {
    if (r.method == "PUT" && r.path.rfind("/store/", 0) == 0) {
      const std::string rest = r.path.substr(7);
      const int64_t n = std::stoll(rest.substr(rest.find('/') + 1));
      std::unique_lock hold(holdMu_);
      if (held_ == n) {
        holding_ = true;
        holdCv_.wait_for(hold, 20s, [&] { return held_ != n; });
        holding_ = false;
        return Reply{500, {}, "<Error><Code>InternalError</Code></Error>", "application/xml"};
      }
    }
    std::lock_guard lock(mu_);
    if (r.method == "PUT" && r.path.rfind("/store/", 0) == 0) {
      const std::string rest = r.path.substr(7);
      const std::string id = rest.substr(0, rest.find('/'));
      const int64_t n = std::stoll(rest.substr(rest.find('/') + 1));
      ++puts_;
      ++putsOf_[n];
      uploads_[id].parts[n] = r.body;
      return Reply{200, {{"ETag", fmt::format("\"etag-{}\"", n)}}, "", "text/plain"};
    }
    auto body = base::json::Parse(r.body);
    if (!body) return std::nullopt;
    const auto text = [&](const char* key) {
      const auto* v = body->Find(key);
      return v ? v->text() : std::string();
    };
    if (r.path == "/v2/file/create") {
      const std::string id = fileID(++files_);
      if (text("type") == "folder") return json(201, R"({"file_id":")" + id + R"("})");
      const std::string uploadID = "u" + std::to_string(files_);
      uploads_[uploadID] = {text("name"), id, {}};
      return json(201, fmt::format(R"({{"file_id":"{}","upload_id":"{}","part_info_list":{}}})", id,
                                   uploadID, partList(uploadID, body->Find("part_info_list"))));
    }
    if (r.path == "/v2/file/get_upload_url") {
      return json(200, R"({"part_info_list":)" +
                           partList(text("upload_id"), body->Find("part_info_list")) + "}");
    }
    if (r.path == "/v2/file/list_uploaded_parts") {
      std::string out;
      for (auto& [n, bytes] : uploads_[text("upload_id")].parts) {
        if (!out.empty()) out += ",";
        out += fmt::format(R"({{"part_number":{},"part_size":{},"etag":"\"etag-{}\""}})", n,
                           bytes.size(), n);
      }
      return json(200, R"({"uploaded_parts":[)" + out + "]}");
    }
    if (r.path == "/v2/file/complete") {
      upload& u = uploads_[text("upload_id")];
      std::string all;
      for (auto& [n, bytes] : u.parts) all += bytes;
      completed_[u.name] = all;
      singlefiletransfer::hash::Sha1 h;
      h.Update(all);
      return json(200, fmt::format(R"({{"file_id":"{}","content_hash":"{}"}})", u.fileID,
                                   base::text::ToUpper(h.HexSum())));
    }
    return std::nullopt;
  }

  FakeDrive& drive_;
  std::mutex mu_;  // guards everything below
  int files_ = 0;
  int puts_ = 0;
  std::map<std::string, upload> uploads_;
  std::map<std::string, std::string> completed_;
  std::map<int64_t, int> putsOf_;
  std::mutex holdMu_;  // guards held_ and holding_
  std::condition_variable holdCv_;
  int64_t held_ = 0;
  bool holding_ = false;
};

TEST(ManagerFlowTest, AFolderUploadEndsWithEveryFileInTheCloudAndInTheHistory) {
  TempDir data("tm-flow");
  FakeDrive drive;
  DriveModel model(drive);
  TaskManagerHooks hooks;
  hooks.newZel = [&](const std::string& d, const std::string& u, base::log::LoggerPtr) {
    return drive.NewZel(d, u);
  };
  hooks.pullPeriod = 1h;
  std::map<std::string, std::string> want;
  for (int i = 0; i < 6; ++i) {
    const std::string rel = (i < 3 ? "tree/" : "tree/sub/") + std::to_string(i) + ".txt";
    want[std::to_string(i) + ".txt"] = std::string(size_t(100 * i + 1), char('a' + i));
    data.Write(rel, want[std::to_string(i) + ".txt"]);
  }
  auto m = NewTaskManager(base::Context(), "dom", "u1", data.Path("store"), nullptr, 3, 3, hooks);
  ASSERT_TRUE(m) << m.error().Text();
  std::mutex mu;
  std::set<std::string> completedEvents;
  (*m)->RegisterProgressEvent([&](const worker::TransferTaskPtr& t) {
    std::lock_guard lock(mu);
    if (t->State == model::TaskStaCompleted) completedEvents.insert(t->TaskID);
  });

  auto folder = std::make_shared<model::UploadScanTask>();
  folder->LocalPath = data.Path("tree");
  folder->CloudDriveID = "1";
  folder->CloudParentFileID = fileID(0);
  ASSERT_FALSE((*m)->CreateUploadTransferTask(base::Context(), folder));

  ASSERT_TRUE(WaitFor([&] { return model.Completed().size() == want.size(); }, 30s));
  EXPECT_EQ(model.Completed(), want);
  auto history = (*m)->GetHistoryDao();
  ASSERT_TRUE(WaitFor([&] {
    auto h = history->ListHistory(base::Context(), dao::ListHistoryOption{});
    return h && h->size() == want.size();
  }));
  ASSERT_TRUE(WaitFor([&] {
    auto l = (*m)->ListTransferTask(base::Context(), model::ActionUpload, dao::ListTaskOption{});
    return l && l->Tasks.empty();
  }));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return completedEvents.size() == want.size();
  }));
  EXPECT_EQ(model.Puts(), int(want.size()));  // one part each, none sent twice
  (*m)->StopProcessTask();
}

TEST(ManagerFlowTest, AStoreOpenedAgainAfterAStopMidTransferResumesWithoutResendingParts) {
  TempDir data("tm-resume");
  FakeDrive drive;
  DriveModel model(drive);
  TaskManagerHooks hooks;
  hooks.newZel = [&](const std::string& d, const std::string& u, base::log::LoggerPtr) {
    return drive.NewZel(d, u);
  };
  hooks.pullPeriod = 1h;
  // Two parts of a sequential upload: 16 MiB and 4 MiB.
  std::string bytes(20 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 131 % 251);
  const std::string path = data.Write("big.bin", bytes);

  model.HoldPart(2);
  {
    auto m = NewTaskManager(base::Context(), "dom", "u1", data.Path("store"), nullptr, 2, 2, hooks);
    ASSERT_TRUE(m) << m.error().Text();
    auto t = std::make_shared<model::TransferTask>();
    t->LocalPath = path;
    t->Size = int64_t(bytes.size());
    t->CloudDriveID = "1";
    t->CloudParentFileID = fileID(0);
    ASSERT_FALSE((*m)->CreateUploadTransferTask(base::Context(), t));
    ASSERT_TRUE(WaitFor([&] { return model.Holding(); }, 30s));
    EXPECT_EQ(model.PutsOf(1), 1);
    // The engine stops mid-transfer: the manager and everything it runs end here.
    // The stop ends the waiting PUT through the task's context.
    (*m)->StopProcessTask();
    model.Release();
  }
  ASSERT_TRUE(model.Completed().empty());

  auto again =
      NewTaskManager(base::Context(), "dom", "u1", data.Path("store"), nullptr, 2, 2, hooks);
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_TRUE(WaitFor([&] { return model.Completed().size() == 1; }, 30s));
  EXPECT_EQ(model.Completed().begin()->second, bytes);
  EXPECT_EQ(model.PutsOf(1), 1);  // the part stored before the stop was not sent again
  EXPECT_EQ(model.PutsOf(2), 1);
  (*again)->StopProcessTask();
}

}  // namespace
}  // namespace datatransfer::taskmanager
