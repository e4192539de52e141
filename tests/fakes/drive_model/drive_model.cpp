#include "fakes/drive_model/drive_model.h"

#include <fmt/format.h>

#include "base/json/parser.h"
#include "base/json/writer.h"
#include "base/text/text.h"
#include "datatransfer/singlefiletransfer/hash/crc64.h"
#include "datatransfer/singlefiletransfer/hash/sha1.h"

namespace fakes::drive_model {

namespace hash = datatransfer::singlefiletransfer::hash;
using drive_service::RecordedRequest;
using drive_service::Reply;
using namespace std::chrono_literals;

namespace {

Reply json(std::string body, int status = 200) { return Reply{status, {}, std::move(body)}; }

std::string quoted(std::string_view s) {
  std::string out;
  base::json::AppendQuoted(out, s, false);
  return out;
}

std::string text(const base::json::Value& body, std::string_view key) {
  const base::json::Value* v = body.Find(key);
  return v ? v->text() : std::string();
}

// The upload ID and part number of a PUT to "/store/<upload ID>/<part>".
std::pair<std::string, int64_t> storedPart(const std::string& path) {
  const std::string rest = path.substr(7);
  const size_t slash = rest.find('/');
  return {rest.substr(0, slash), std::stoll(rest.substr(slash + 1))};
}

bool isPut(const RecordedRequest& r) {
  return r.method == "PUT" && r.path.rfind("/store/", 0) == 0;
}

}  // namespace

std::string FileID(std::string prefix) {
  prefix.resize(40, '0');
  return prefix;
}

DriveModel::DriveModel(drive_service::FakeDriveService& service) : service_(service) {
  service.SetResponder([this](const RecordedRequest& r) { return handle(r); });
}

DriveModel::~DriveModel() { service_.SetResponder({}); }

std::string DriveModel::PartsOf(const std::string& uploadID) {
  std::lock_guard lock(mu);
  std::string all;
  for (auto& [n, bytes] : uploads[uploadID].parts) all += bytes;
  return all;
}

std::vector<int64_t> DriveModel::StoredParts(const std::string& uploadID) {
  std::lock_guard lock(mu);
  std::vector<int64_t> out;
  for (auto& [n, bytes] : uploads[uploadID].parts) out.push_back(n);
  return out;
}

std::map<std::string, std::string> DriveModel::Completed() {
  std::lock_guard lock(mu);
  return completed_;
}

int DriveModel::Puts() {
  std::lock_guard lock(mu);
  return puts_;
}

int DriveModel::PutsOf(int64_t part) {
  std::lock_guard lock(mu);
  return putsOf_[part];
}

void DriveModel::HoldPart(int64_t n) {
  std::lock_guard lock(holdMu_);
  held_ = n;
}

bool DriveModel::Holding() {
  std::lock_guard lock(holdMu_);
  return holding_;
}

int DriveModel::Held() {
  std::lock_guard lock(holdMu_);
  return heldCount_;
}

void DriveModel::Release() {
  std::lock_guard lock(holdMu_);
  held_ = 0;
  holdCv_.notify_all();
}

std::string DriveModel::url(const std::string& uploadID, int64_t part) const {
  const int64_t expires = slow ? std::chrono::duration_cast<std::chrono::seconds>(
                                     (slow->Now() + urlLifetime).time_since_epoch())
                                     .count()
                               : int64_t{4102444800};
  return fmt::format("http://{}/store/{}/{}?x-ymt-expires={}&Signature=secret{}",
                     storageHost.empty() ? service_.host() : storageHost, uploadID, part, expires,
                     part);
}

// The URL entries for the asked parts, with the SHA-1 state each sent kept for the check at
// completion; a URL request (not a create) is recorded.
std::string DriveModel::partList(const std::string& uploadID, const base::json::Value* asked,
                                 bool record) {
  std::string out = "[";
  std::vector<int64_t> numbers;
  if (asked) {
    for (const auto& e : asked->array()) {
      const int64_t n = e.Find("part_number")->AsInt64().value_or(0);
      numbers.push_back(n);
      if (const base::json::Value* ctx = e.Find("parallel_sha1_ctx")) {
        Sha1Ctx state;
        for (const auto& h : ctx->Find("h")->array()) state.h.push_back(h.AsInt64());
        state.partOffset = ctx->Find("part_offset")->AsInt64();
        uploads[uploadID].states[n] = std::move(state);
      }
      out += fmt::format(R"({}{{"part_number":{},"upload_url":{}}})", numbers.size() > 1 ? "," : "",
                         n, quoted(url(uploadID, n)));
    }
  }
  if (record) {
    urlRequests.push_back(numbers);
    urlsSeen.notify_all();
  }
  return out + "]";
}

// The SHA-1 state of the assembled file at each part that sent one.
void DriveModel::checkStates(Upload& u) {
  std::string all;
  std::map<int64_t, int64_t> offsets;
  for (auto& [n, bytes] : u.parts) {
    offsets[n] = static_cast<int64_t>(all.size());
    all += bytes;
  }
  for (auto& [n, ctx] : u.states) {
    ++ctxChecked;
    hash::Sha1 h;
    h.Update(all.data(), static_cast<size_t>(offsets[n]));
    const hash::Sha1State want = h.State();
    bool same = ctx.partOffset == offsets[n] && ctx.h.size() == 5;
    for (size_t i = 0; same && i < 5; ++i) same = ctx.h[i] == int64_t(want.h[i]);
    if (!same) ctxMismatches.push_back(std::to_string(n));
  }
}

// A PUT of the held part waits until Release and then fails.
std::optional<Reply> DriveModel::held(int64_t part) {
  std::unique_lock hold(holdMu_);
  if (held_ == 0 || held_ != part) return std::nullopt;
  holding_ = true;
  ++heldCount_;
  holdCv_.wait_for(hold, 20s, [&] { return held_ != part; });
  holding_ = false;
  return Reply{500, {}, "<Error><Code>InternalError</Code></Error>", "application/xml"};
}

// A PUT that the slow storage refuses: its URL expired while the part was on its way.
std::optional<Reply> DriveModel::slowPut(std::unique_lock<std::mutex>& lock,
                                         const RecordedRequest& r) {
  if (!slow) return std::nullopt;
  if (urlsBeforeFirstPut > 0) {
    urlsSeen.wait_for(lock, 10s, [&] { return urlRequests.size() >= urlsBeforeFirstPut; });
    urlsBeforeFirstPut = 0;
  }
  slow->Advance(putTakes);
  const size_t at = r.target.find("x-ymt-expires=");
  const int64_t expires = at == std::string::npos ? 0 : std::stoll(r.target.substr(at + 14));
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(slow->Now().time_since_epoch()).count();
  if (now <= expires) return std::nullopt;
  ++expiredPuts;
  return Reply{403,
               {{"X-Ymt-Request-Id", "req-expired"}},
               "<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>",
               "application/xml"};
}

std::optional<Reply> DriveModel::put(const RecordedRequest& r) {
  const auto [uploadID, n] = storedPart(r.path);
  if (auto refused = held(n)) return refused;
  std::unique_lock lock(mu);
  if (auto refused = slowPut(lock, r)) return refused;
  if (failingParts.count(n)) {
    return Reply{500,
                 {{"X-Ymt-Request-Id", "req-1"}},
                 "<Error><Code>InternalError</Code><Message>boom</Message></Error>",
                 "application/xml"};
  }
  ++puts_;
  ++putsOf_[n];
  uploads[uploadID].parts[n] = r.body;
  return Reply{200,
               {{"ETag", fmt::format("\"etag-{}\"", n)},
                {"X-Ymt-Hash-Crc64ecma", std::to_string(hash::CRC64(r.body))}},
               "",
               "text/plain"};
}

std::optional<Reply> DriveModel::create(const std::string& path, const base::json::Value& body) {
  ++creates;
  const base::json::Value* hashV = body.Find("content_hash");
  if (hashV && rapidHashes.count(hashV->text())) {
    return json(R"({"file_id":")" + FileID("frapid") + R"(","rapid_upload":true,"file_name":"x"})",
                201);
  }
  const std::string name = text(body, "name");
  const std::string parent = text(body, "parent_file_id");
  const base::json::Value* fileID = body.Find("file_id");
  const base::json::Value* mode = body.Find("check_name_mode");
  if (!fileID && mode && mode->text() == "refuse" && takenNames.count(name)) {
    return json(fmt::format(R"({{"file_id":"{}","exist":true,"file_name":{},"parent_file_id":{}}})",
                            FileID("fusersown"), quoted(name), quoted(parent)),
                201);
  }
  const std::string fid = fileID ? fileID->text() : FileID(creates);
  if (text(body, "type") == "folder") {
    return json(R"({"file_id":")" + fid + R"("})", 201);
  }
  const std::string uploadID = "u" + std::to_string(creates);
  uploads[uploadID].fileID = fid;
  uploads[uploadID].name = name;
  if (path == "/v2/hosting/file/create") {
    return json(
        fmt::format(R"({{"file_path":{},"upload_id":"{}"}})", quoted("/dir/" + name), uploadID),
        201);
  }
  return json(
      fmt::format(
          R"({{"file_id":"{}","upload_id":"{}","file_name":{},"parent_file_id":{},"part_info_list":{}}})",
          fid, uploadID, quoted(name), quoted(parent),
          partList(uploadID, body.Find("part_info_list"), false)),
      201);
}

Reply DriveModel::complete(Upload& u) {
  checkStates(u);
  std::string all;
  for (auto& [n, bytes] : u.parts) all += bytes;
  hash::Sha1 h;
  h.Update(all);
  completed_[u.name] = all;
  const std::string hashText =
      contentHashOverride.empty() ? base::text::ToUpper(h.HexSum()) : contentHashOverride;
  if (hashText == "-") return json(R"({"file_id":")" + u.fileID + "\"}");
  return json(fmt::format(R"({{"file_id":"{}","content_hash":"{}","content_hash_name":"sha1"}})",
                          u.fileID, hashText));
}

Reply DriveModel::uploadedParts(const Upload& u) const {
  std::string out;
  for (auto& [n, bytes] : u.parts) {
    if (!out.empty()) out += ",";
    out += fmt::format(R"({{"part_number":{},"part_size":{},"etag":"\"etag-{}\""}})", n,
                       bytes.size(), n);
  }
  return json(R"({"uploaded_parts":[)" + out + "]}");
}

std::optional<Reply> DriveModel::handle(const RecordedRequest& r) {
  if (isPut(r)) return put(r);
  auto body = base::json::Parse(r.body);
  if (!body) return std::nullopt;
  std::lock_guard lock(mu);
  std::string op = r.path;
  const bool hosting = op.rfind("/v2/hosting/file/", 0) == 0;
  if (hosting) op = "/v2/file/" + op.substr(17);
  if (op == "/v2/file/create") return create(r.path, *body);
  if (op == "/v2/file/get_upload_url") {
    const std::string uploadID = text(*body, "upload_id");
    return json(R"({"part_info_list":)" + partList(uploadID, body->Find("part_info_list"), true) +
                "}");
  }
  if (op == "/v2/file/list_uploaded_parts") return uploadedParts(uploads[text(*body, "upload_id")]);
  if (op == "/v2/file/complete") return complete(uploads[text(*body, "upload_id")]);
  if (op == "/v2/file/delete" && !hosting) {
    deleted.push_back(text(*body, "file_id"));
    return Reply{204, {}, ""};
  }
  if (op == "/v2/file/get_download_url" && !hosting) {
    auto it = downloadURLs.find(text(*body, "file_id"));
    if (it == downloadURLs.end()) return std::nullopt;
    return json(R"({"url":)" + quoted(it->second) + "}");
  }
  return std::nullopt;
}

}  // namespace fakes::drive_model
