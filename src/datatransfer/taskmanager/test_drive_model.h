// A stateful drive service and object storage on the one fake drive service, enough for the
// uploaders and the upload scan: folders, uploads with their parts, listing of uploaded parts,
// completion with the SHA-1 of what was stored. For tests and benchmarks of whole flows.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/json/parser.h"
#include "base/text/text.h"
#include "datatransfer/singlefiletransfer/hash/sha1.h"
#include "fakes/drive_service/fake_drive_service.h"

namespace datatransfer::taskmanager::testing {

using fakes::drive_service::FakeDriveService;
using fakes::drive_service::RecordedRequest;
using fakes::drive_service::Reply;
using namespace std::chrono_literals;

// Answers the fake drive service's requests from in-memory maps, so that a whole upload can run
// against it. A create makes an upload entry and replies with part URLs that point back at the
// same host, PUTs to those URLs fill the entry's parts, and completion joins them and replies with
// the SHA-1 of the result. Requests arrive through one responder that refers to the model, so the
// service must outlive the model. One lock guards the uploads and counters, another the holding of
// a part, so a PUT that is held does not keep the getters waiting.
inline std::string fileID(int n) {
  std::string s = "f" + std::to_string(n);
  s.resize(40, '0');
  return s;
}

// Folders, uploads and their parts, enough for the uploaders and the upload scan.
class DriveModel {
 public:
  explicit DriveModel(FakeDriveService& service) : service_(service) {
    service.SetResponder([this](const RecordedRequest& r) { return handle(r); });
  }
  // The responder captures `this`, so it is taken off before the members go.
  ~DriveModel() { service_.SetResponder({}); }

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
    // Counts over all uploads: part 1 stored once in each of two uploads gives 2. A part never
    // stored reads as 0, and a held PUT is not counted.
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
  // How many PUTs have been held so far.
  int Held() {
    std::lock_guard lock(holdMu_);
    return heldCount_;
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
        // `out` starts as "[", so a size above 1 means an entry is already there and needs a
        // comma.
        if (out.size() > 1) out += ",";
        out += fmt::format(R"({{"part_number":{},"upload_url":"http://{}/store/{}/{}"}})", n,
                           service_.host(), uploadID, n);
      }
    }
    return out + "]";
  }

  std::optional<Reply> handle(const RecordedRequest& r) {
    if (r.method == "PUT" && r.path.rfind("/store/", 0) == 0) {
      // 7 is the length of "/store/": "/store/u3/2" leaves "u3/2", upload "u3" and part 2.
      const std::string rest = r.path.substr(7);
      const int64_t n = std::stoll(rest.substr(rest.find('/') + 1));
      // This lock ends with the block, before `mu_` is taken, so the two are never held together.
      std::unique_lock hold(holdMu_);
      if (held_ == n) {
        holding_ = true;
        ++heldCount_;
        // The wait is bounded, so a test that never calls Release still gets the 500 after 20
        // seconds.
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
      // A repeated PUT of a part replaces its bytes, while the counters still go up.
      uploads_[id].parts[n] = r.body;
      return Reply{200, {{"ETag", fmt::format("\"etag-{}\"", n)}}, "", "text/plain"};
    }
    // Parsed only after the PUT branch, whose bodies are raw file bytes and not JSON.
    auto body = base::json::Parse(r.body);
    if (!body) return std::nullopt;
    const auto text = [&](const char* key) {
      const auto* v = body->Find(key);
      return v ? v->text() : std::string();
    };
    if (r.path == "/v2/file/create") {
      // Folders take numbers too: a folder created first makes the next file's upload "u2".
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
      // The map is ordered by part number, so parts that arrive as 2, 1 are still joined as 1, 2.
      for (auto& [n, bytes] : u.parts) all += bytes;
      // Keyed by name, so a later completion under the same name replaces the earlier bytes.
      completed_[u.name] = all;
      singlefiletransfer::hash::Sha1 h;
      h.Update(all);
      return json(200, fmt::format(R"({{"file_id":"{}","content_hash":"{}"}})", u.fileID,
                                   base::text::ToUpper(h.HexSum())));
    }
    return std::nullopt;
  }

  FakeDriveService& service_;
  std::mutex mu_;  // guards everything below
  int files_ = 0;
  int puts_ = 0;
  std::map<std::string, upload> uploads_;
  std::map<std::string, std::string> completed_;
  std::map<int64_t, int> putsOf_;
  std::mutex holdMu_;  // guards held_, holding_ and heldCount_
  std::condition_variable holdCv_;
  int64_t held_ = 0;
  bool holding_ = false;
  int heldCount_ = 0;
};

}  // namespace datatransfer::taskmanager::testing
