/*
 * Answers drive and hosting requests from memory, for tests. Handle is the entry: PUTs of parts go
 * to put, while other requests are parsed as JSON, meet a scripted failure if one is due, and then
 * get either the permissive replies, which know uploads but no tree, or, with strict set, replies
 * from the file tree in files_. A create opens an entry in uploads, URL requests note the parts
 * asked for, and complete joins and checks the stored bytes; an uploaded file enters the strict
 * tree at that point. Requests and test calls share this state under mu, and holding a part has a
 * lock of its own.
 */
#include "fakes/drive_model/drive_model.h"

#include <fmt/format.h>

#include <ctime>

#include "base/json/parser.h"
#include "base/json/writer.h"
#include "base/text/text.h"
#include "datatransfer/singlefiletransfer/hash/crc64.h"
#include "datatransfer/singlefiletransfer/hash/sha1.h"
#include "fakes/object_storage/fake_object_storage.h"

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

// A missing key and a value that is not a string both read as empty, so callers cannot tell them
// from an empty text.
std::string text(const base::json::Value& body, std::string_view key) {
  const base::json::Value* v = body.Find(key);
  return v && v->IsString() ? v->text() : std::string();
}

// A missing key or a value that is not an integer reads as 0, which treeList takes as "no limit
// given".
int64_t number(const base::json::Value& body, std::string_view key) {
  const base::json::Value* v = body.Find(key);
  return v ? v->AsInt64().value_or(0) : 0;
}

std::string sha1Upper(const std::string& data) {
  hash::Sha1 h;
  h.Update(data);
  return base::text::ToUpper(h.HexSum());
}

// What a create of the strict model declares of the file it makes.
void declare(DriveModel::Upload& u, const base::json::Value& body) {
  // Without a "size", or with one that is not an integer, no size is declared, and without a
  // "content_hash" the hash stays empty; complete skips the check of whatever was not declared.
  if (const base::json::Value* size = body.Find("size")) u.declaredSize = size->AsInt64();
  u.declaredHash = text(body, "content_hash");
}

Reply notFound() {
  return json(R"({"code":"NotFound","message":"The resource file cannot be found."})", 404);
}
Reply noUpload() { return json(R"({"code":"NotFound.UploadId","message":"m"})", 404); }
Reply scripted(int status, const std::string& code) {
  return json(fmt::format(R"({{"code":{},"message":"scripted"}})", quoted(code)), status);
}

// Where the object storage keeps a part of an upload, and a whole file for its downloads.
std::string partKey(const std::string& uploadID, int64_t n) {
  // Parts and whole files have different prefixes, "up/u3/2" against "file/<id>", so their keys
  // cannot meet in one object storage.
  return fmt::format("up/{}/{}", uploadID, n);
}
std::string fileKey(const std::string& id) { return "file/" + id; }

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is the name.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// "a.bin" as the n-th of its name: "a(n).bin".
std::string numberedName(const std::string& name, int n) {
  // The number goes before the last dot: "a.tar.gz" with 2 gives "a.tar(2).gz". A name without a
  // dot, or with its last dot in front, has no extension to keep, so ".rc" gives ".rc(2)".
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return fmt::format("{}({})", name, n);
  return fmt::format("{}({}){}", name.substr(0, dot), n, name.substr(dot));
}

// A strict reply with "file_path" beside every "file_id" and "parent_file_path" beside every
// "parent_file_id" (in its items too): the hosting service's form of the drive's reply.
Reply withPaths(Reply r) {
  // Error replies, and bodies that are not a JSON object, pass through unchanged.
  if (r.status != 200) return r;
  auto v = base::json::Parse(r.body);
  if (!v || !v->IsObject()) return r;
  auto addPaths = [](base::json::Value& item) {
    // The right side of the assignment is evaluated first, so the value is copied before
    // operator[] may add a key and move what id points to.
    if (const auto* id = item.Find("file_id")) item["file_path"] = base::json::Value(*id);
    if (const auto* id = item.Find("parent_file_id")) {
      item["parent_file_path"] = base::json::Value(*id);
    }
  };
  addPaths(*v);
  // Find is asked first so that operator[] does not add an "items" key to a reply that has none.
  if (v->Find("items") && (*v)["items"].IsArray()) {
    for (auto& item : (*v)["items"].array()) addPaths(item);
  }
  base::json::Writer w;
  w.Write(*v);
  r.body = w.Take();
  return r;
}

// The upload ID and part number of a PUT to "/store/<upload ID>/<part>".
std::pair<std::string, int64_t> storedPart(const std::string& path) {
  // The 7 characters cut off are "/store/", so "/store/u3/12" gives "u3" and 12. Call it after
  // isPut has accepted the path; a part that is not a number makes stoll throw.
  const std::string rest = path.substr(7);
  const size_t slash = rest.find('/');
  return {rest.substr(0, slash), std::stoll(rest.substr(slash + 1))};
}

bool isPut(const RecordedRequest& r) {
  return r.method == "PUT" && r.path.rfind("/store/", 0) == 0;
}

}  // namespace

std::string FileID(std::string prefix) {
  // Pads with zeros on the right: "frapid" becomes itself and 34 zeros. A prefix longer than 40
  // characters is cut to 40.
  prefix.resize(40, '0');
  return prefix;
}

DriveModel::DriveModel(drive_service::FakeDriveService& service) : DriveModel() {
  // Set before the responder is installed, because a request may arrive from then on and url()
  // reads the service's host.
  service_ = &service;
  service.SetResponder([this](const RecordedRequest& r) { return Handle(r); });
}

DriveModel::DriveModel() : service_(nullptr) {
  // The top folder exists from the start: Seed puts its folder there, Add falls back to it, and
  // treeCreate refuses a parent that is not in files_.
  files_["root"] = File{"root", "", "", "folder", ""};
}

DriveModel::~DriveModel() {
  // The responder holds this pointer, so it has to go before the model does; the service must
  // therefore outlive the model.
  if (service_) service_->SetResponder({});
}

std::string DriveModel::PartsOf(const std::string& uploadID) {
  std::lock_guard lock(mu);
  std::string all;
  // The map is ordered by part number, so the bytes join in file order whatever order the PUTs
  // came in. Only parts PUT to the model itself are here, not those in an object storage.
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

std::vector<DriveModel::File> DriveModel::Files() {
  std::lock_guard lock(mu);
  std::vector<File> out;
  for (const auto& [id, f] : files_) out.push_back(f);
  return out;
}

std::string DriveModel::Seed(const std::string& name, int64_t count, int64_t size) {
  std::lock_guard lock(mu);
  const std::string folder = newID();
  files_[folder] = File{folder, "root", name, "folder", ""};
  for (int64_t i = 0; i < count; ++i) {
    // Child i has size + i bytes and starts at the i-th letter, so no two children hold the same
    // content: with size 3, child 2 is "cdefg", named "f0002".
    std::string data(static_cast<size_t>(size + i), '\0');
    for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>('a' + (i + j) % 26);
    const std::string id = newID();
    files_[id] = File{id, folder, fmt::format("f{:04}", i), "file", std::move(data)};
    files_[id].made = ++made_;
  }
  return folder;
}

std::string DriveModel::Add(std::string parent, const std::string& name, std::string type,
                            int64_t size, std::optional<int64_t> reportedSize) {
  std::lock_guard lock(mu);
  const std::string id = newID();
  if (parent.empty()) parent = "root";
  if (type.empty()) type = "file";
  // The stored bytes follow size alone. A reportedSize changes what record() says of the file, so
  // a test can make the listed size differ from the bytes a download gives.
  files_[id] = File{id, parent, name, type, std::string(static_cast<size_t>(size), 'z')};
  files_[id].made = ++made_;
  if (reportedSize) reportedSizes_[id] = *reportedSize;
  return id;
}

bool DriveModel::AddPath(const std::string& path, bool folder, int64_t size) {
  // A path needs a leading slash and at least one character after it; "/" itself is made by
  // hostingRoot.
  if (path.size() < 2 || path[0] != '/') return false;
  std::lock_guard lock(mu);
  hostingRoot();
  std::string parent = "/";  // every folder above the path, from the root down
  // Each slash after the first ends one folder: "/a/b/c.bin" makes "/a" under "/" and then "/a/b"
  // under "/a", and leaves parent at "/a/b". try_emplace keeps folders that are there already.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string above = path.substr(0, at);
    files_.try_emplace(above, File{above, parent, baseName(above), "folder", ""});
    parent = above;
  }
  if (folder) {
    files_.try_emplace(path, File{path, parent, baseName(path), "folder", ""});
    return true;
  }
  std::string data(static_cast<size_t>(size), '\0');
  for (size_t j = 0; j < data.size(); ++j) {
    // The letters step by 7 from a start set by the path's length: a path of 8 characters begins
    // "IPW". Because 7 and 26 share no factor, the pattern runs through the whole alphabet before
    // it repeats.
    data[j] = static_cast<char>('A' + (j * 7 + path.size()) % 26);
  }
  // Unlike a folder, a file already at this path is replaced.
  files_[path] = File{path, parent, baseName(path), "file", std::move(data)};
  return true;
}

void DriveModel::LoopListing(const std::string& folder, const std::string& marker) {
  std::lock_guard lock(mu);
  loopingFolders_[folder] = marker;
}

void DriveModel::Fail(const std::string& path, int status, const std::string& code, int count) {
  std::lock_guard lock(mu);
  // Replaces what was scripted for the path before. The key is the full request path, so a drive
  // operation and its hosting twin fail separately; Handle counts the remaining failures down.
  failures_[path] = Failure{status, code, count};
}

void DriveModel::FailAfterDoing(const std::string& path, int status, const std::string& code,
                                int count) {
  std::lock_guard lock(mu);
  // The last flag lets the request take effect before its reply is swapped for the error, as when
  // an answer is lost on the way. It acts in the strict model, whose replies go through
  // failedAfterDoing.
  failures_[path] = Failure{status, code, count, true};
}

void DriveModel::Remove(const std::string& id) {
  std::lock_guard lock(mu);
  // Both maps are cleared, since treeRequest treats an upload's file as deleted only when its ID
  // is in neither.
  files_.erase(id);
  pending_.erase(id);
}

void DriveModel::Trash(const std::string& id) {
  std::lock_guard lock(mu);
  // The file stays in the tree and in listings, marked by record(), but treeCreate no longer
  // counts its name as taken.
  if (auto it = files_.find(id); it != files_.end()) it->second.trashed = true;
}

std::map<std::string, int> DriveModel::Calls() {
  std::lock_guard lock(mu);
  return calls_;
}

int DriveModel::ListPages() {
  std::lock_guard lock(mu);
  return listPages_;
}

void DriveModel::HoldPart(int64_t n) {
  // Uses the lock that held() waits on, so a test can set, watch and release a hold without
  // touching mu. 0 means that nothing is held, so a part 0 cannot be.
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
  // The value is changed before the wake-up, because the waiting PUT checks held_ again when it is
  // notified.
  held_ = 0;
  holdCv_.notify_all();
}

// Zeros on the left give a fixed width, so number 1 is 39 zeros and a "1", and the text order of
// the map is the order of creation. The markers of treeList rest on that order.
std::string DriveModel::newID() { return fmt::format("{:0>40}", ++nextID_); }

std::string DriveModel::url(const std::string& uploadID, int64_t part) const {
  if (objectStorage) return objectStorage->Presign(partKey(uploadID, part), time(nullptr) + 3600);
  // With a slow clock the expiry is that clock's time plus urlLifetime, which slowPut later
  // compares with the same clock; without one it is a fixed value.
  const int64_t expires = slow ? std::chrono::duration_cast<std::chrono::seconds>(
                                     (slow->Now() + urlLifetime).time_since_epoch())
                                     .count()
                               : int64_t{4102444800};
  // A model built without a service has no host to fall back on, so it needs an object storage or
  // a storageHost before it gives out URLs.
  return fmt::format("http://{}/store/{}/{}?x-ymt-expires={}&Signature=secret{}",
                     storageHost.empty() ? service_->host() : storageHost, uploadID, part, expires,
                     part);
}

// The URL entries for the asked parts, with the SHA-1 state each sent kept for the check at
// completion; a URL request (not a create) is recorded.
std::string DriveModel::partList(const std::string& uploadID, const base::json::Value* asked,
                                 bool record) {
  std::string out = "[";
  std::vector<int64_t> numbers;
  if (asked && asked->IsArray()) {
    for (const auto& e : asked->array()) {
      const int64_t n = number(e, "part_number");
      // Added before the entry is written, so a size above 1 means that an entry precedes this one
      // and a comma is due.
      numbers.push_back(n);
      // This set tells stored() which keys to fetch from an object storage and the strict
      // complete() which parts must be there.
      uploads[uploadID].asked.insert(n);
      if (const base::json::Value* ctx = e.Find("parallel_sha1_ctx")) {
        Sha1Ctx state;
        // A context must hold both "h", as an array, and "part_offset"; they are read without a
        // check. A later request for the same part replaces its state.
        for (const auto& h : ctx->Find("h")->array()) state.h.push_back(h.AsInt64());
        state.partOffset = ctx->Find("part_offset")->AsInt64();
        uploads[uploadID].states[n] = std::move(state);
      }
      out += fmt::format(R"({}{{"part_number":{},"upload_url":{}}})", numbers.size() > 1 ? "," : "",
                         n, quoted(url(uploadID, n)));
    }
  }
  if (record) {
    // A request for no parts is recorded too, as an empty list; slowPut waits on the number of
    // these records.
    urlRequests.push_back(numbers);
    urlsSeen.notify_all();
  }
  return out + "]";
}

// The stored parts of an upload by number: with an object storage, those of the asked parts it
// holds.
std::map<int64_t, std::string> DriveModel::stored(const std::string& uploadID,
                                                  const Upload& u) const {
  if (!objectStorage) return u.parts;
  std::map<int64_t, std::string> out;
  // A part missing from the storage is left out and not stored as empty, so that complete() can
  // tell the two apart.
  for (int64_t n : u.asked) {
    if (auto data = objectStorage->Object(partKey(uploadID, n))) out[n] = std::move(*data);
  }
  return out;
}

// The SHA-1 state of the assembled file at each part that sent one.
void DriveModel::checkStates(const std::map<int64_t, std::string>& parts, Upload& u) {
  std::string all;
  std::map<int64_t, int64_t> offsets;
  for (auto& [n, bytes] : parts) {
    // A part's offset is the number of bytes before it: with parts of 100, 100 and 50 bytes, part
    // 3 starts at 200, and its state must be that of a SHA-1 fed the first 200 bytes.
    offsets[n] = static_cast<int64_t>(all.size());
    all += bytes;
  }
  for (auto& [n, ctx] : u.states) {
    ++ctxChecked;
    hash::Sha1 h;
    h.Update(all.data(), static_cast<size_t>(offsets[n]));
    const hash::Sha1State want = h.State();
    // The count of words is checked first, so the loop below does not read past a short list.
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
  // Waiting gives holdMu_ up, so Release can get in. After 20 seconds the PUT goes on by itself,
  // which keeps a test that forgets the release from hanging.
  holdCv_.wait_for(hold, 20s, [&] { return held_ != part; });
  holding_ = false;
  return Reply{500, {}, "<Error><Code>InternalError</Code></Error>", "application/xml"};
}

// A PUT that the slow storage refuses: its URL expired while the part was on its way.
std::optional<Reply> DriveModel::slowPut(std::unique_lock<std::mutex>& lock,
                                         const RecordedRequest& r) {
  if (!slow) return std::nullopt;
  if (urlsBeforeFirstPut > 0) {
    // The wait gives mu up, so URL requests on other threads can be recorded meanwhile; after 10
    // seconds it goes on without them. Clearing the number then spares later PUTs the wait.
    urlsSeen.wait_for(lock, 10s, [&] { return urlRequests.size() >= urlsBeforeFirstPut; });
    urlsBeforeFirstPut = 0;
  }
  // The clock moves before the expiry is compared, as if the bytes had taken putTakes to arrive.
  // With a URL made at 1000 and good for 900 seconds, a PUT that ends at 1900 is taken and one
  // that ends at 1901 is refused.
  slow->Advance(putTakes);
  const size_t at = r.target.find("x-ymt-expires=");
  // The 14 characters skipped are the parameter's name and its equals sign. A URL without the
  // parameter counts as expired since 0.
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
  // Comes before mu is taken: a held PUT may wait for many seconds, and the other requests and the
  // test's own calls need mu in that time.
  if (auto refused = held(n)) return refused;
  std::unique_lock lock(mu);
  if (auto refused = slowPut(lock, r)) return refused;
  if (failingParts.count(n)) {
    return Reply{500,
                 {{"X-Ymt-Request-Id", "req-1"}},
                 "<Error><Code>InternalError</Code><Message>boom</Message></Error>",
                 "application/xml"};
  }
  // Held, expired and failing PUTs have returned by now, so the counters cover stored parts alone.
  // A repeated PUT counts again, while its bytes replace the earlier ones.
  ++puts_;
  ++putsOf_[n];
  uploads[uploadID].parts[n] = r.body;
  // The ETag is the one uploadedParts later lists for this part, and the CRC-64 is taken over the
  // bytes as they arrived, so a sender can compare it with its own.
  return Reply{200,
               {{"ETag", fmt::format("\"etag-{}\"", n)},
                {"X-Ymt-Hash-Crc64ecma", std::to_string(hash::CRC64(r.body))}},
               "",
               "text/plain"};
}

std::optional<Reply> DriveModel::create(const std::string& path, const base::json::Value& body) {
  // Counts rapid and refused creates as well, so upload IDs can skip numbers: after one rapid
  // create the next upload is "u2".
  ++creates;
  const base::json::Value* hashV = body.Find("content_hash");
  // Compared as sent, without a change of case. A match ends the create with no upload ID, so
  // there are no parts to send.
  if (hashV && rapidHashes.count(hashV->text())) {
    return json(R"({"file_id":")" + FileID("frapid") + R"(","rapid_upload":true,"file_name":"x"})",
                201);
  }
  const std::string name = text(body, "name");
  const std::string parent = text(body, "parent_file_id");
  const base::json::Value* fileID = body.Find("file_id");
  const base::json::Value* mode = body.Find("check_name_mode");
  // A create that names a file_id means a new revision of that file, so a taken name does not stop
  // it.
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
  // The hosting reply carries no part list, so its caller has to ask for upload URLs separately.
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

Reply DriveModel::complete(const std::string& uploadID, Upload& u) {
  const std::map<int64_t, std::string> parts = stored(uploadID, u);
  // Both strict refusals leave the upload open, so the missing or wrong part can be sent and the
  // completion tried again.
  if (strict) {
    for (int64_t n : u.asked) {
      if (!parts.count(n)) {
        return json(R"({"code":"InvalidParameter.PartInfoList","message":"part missing"})", 400);
      }
    }
  }
  checkStates(parts, u);
  std::string all;
  for (auto& [n, bytes] : parts) all += bytes;
  // What the create did not declare is not checked. A declared size of 10 with 8 bytes stored is
  // refused, and hashes are compared in upper case so that either spelling matches.
  if (strict &&
      ((u.declaredSize && *u.declaredSize != static_cast<int64_t>(all.size())) ||
       (!u.declaredHash.empty() && base::text::ToUpper(u.declaredHash) != sha1Upper(all)))) {
    return json(
        fmt::format(
            R"({{"code":"InvalidParameterNotMatch","message":"the parts hold {} bytes, not the file the create declared"}})",
            all.size()),
        400);
  }
  // Keyed by name, so a later file of the same name replaces this entry. The copy has to be made
  // before the strict branch moves the bytes away.
  completed_[u.name] = all;
  if (strict) {
    // From here on treeRequest treats the upload ID as unknown, so a second completion gets
    // NotFound.UploadId.
    u.completed = true;
    File f = pending_[u.fileID];
    f.data = std::move(all);
    if (objectStorage) objectStorage->PutObject(fileKey(f.id), f.data);
    // Now the file can be listed and fetched; until this point it was known in pending_ alone. For
    // a new revision this replaces the old record under the same ID.
    files_[f.id] = f;
    return json(record(f));
  }
  const std::string hashText = contentHashOverride.empty() ? sha1Upper(all) : contentHashOverride;
  // An override of "-" leaves the hash out of the reply, and another text is reported in place of
  // the real hash, so a test can play a service that gives none or a wrong one.
  if (hashText == "-") return json(R"({"file_id":")" + u.fileID + "\"}");
  return json(fmt::format(R"({{"file_id":"{}","content_hash":"{}","content_hash_name":"sha1"}})",
                          u.fileID, hashText));
}

// The stored parts, each with the ETag its PUT was answered with.
Reply DriveModel::uploadedParts(const std::string& uploadID, const Upload& u) const {
  std::string out;
  for (auto& [n, bytes] : stored(uploadID, u)) {
    if (!out.empty()) out += ",";
    const std::string etag =
        objectStorage ? fmt::format("{:016x}", hash::CRC64(bytes)) : fmt::format("etag-{}", n);
    out += fmt::format(R"({{"part_number":{},"part_size":{},"etag":"\"{}\""}})", n, bytes.size(),
                       etag);
  }
  if (!strict) return json(R"({"uploaded_parts":[)" + out + "]}");
  return json(fmt::format(R"({{"file_id":"{}","upload_id":"{}","uploaded_parts":[{}]}})", u.fileID,
                          uploadID, out));
}

std::optional<Reply> DriveModel::Handle(const RecordedRequest& r) {
  // Comes before the parsing because a part's body is raw bytes, and before the lock because put
  // takes mu itself.
  if (isPut(r)) return put(r);
  auto body = base::json::Parse(strict && r.body.empty() ? "{}" : r.body);
  if (!body) {
    if (!strict) return std::nullopt;
    return json(R"({"code":"InvalidParameter","message":"bad json"})", 400);
  }
  std::lock_guard lock(mu);
  // Counts calls that a script is about to fail, but neither PUTs nor bodies that are not JSON.
  ++calls_[r.path];
  // A failure of this kind answers before anything is done, so the state stays as it was; once its
  // count is used up the path works again.
  if (auto it = failures_.find(r.path);
      it != failures_.end() && it->second.remaining > 0 && !it->second.afterDoing) {
    --it->second.remaining;
    return scripted(it->second.status, it->second.code);
  }
  if (r.path == "/v2/app/get_logging_info" && !loggingInfo.empty()) return json(loggingInfo);
  // The arguments are evaluated first, so treeRequest has done its work before failedAfterDoing
  // decides whether the caller sees the real reply.
  if (strict) return failedAfterDoing(r.path, treeRequest(r.path, *body));
  std::string op = r.path;
  const bool hosting = op.rfind("/v2/hosting/file/", 0) == 0;
  // The 17 characters cut off are the hosting prefix, so "/v2/hosting/file/create" is handled as
  // "/v2/file/create"; create still gets the full path to choose its reply.
  if (hosting) op = "/v2/file/" + op.substr(17);
  if (op == "/v2/file/create") return create(r.path, *body);
  if (op == "/v2/file/get_upload_url") {
    const std::string uploadID = text(*body, "upload_id");
    return json(R"({"part_info_list":)" + partList(uploadID, body->Find("part_info_list"), true) +
                "}");
  }
  if (op == "/v2/file/list_uploaded_parts") {
    const std::string uploadID = text(*body, "upload_id");
    // In the permissive model an unknown upload ID makes an empty upload here, and so an empty
    // list instead of an error.
    return uploadedParts(uploadID, uploads[uploadID]);
  }
  if (op == "/v2/file/complete") {
    const std::string uploadID = text(*body, "upload_id");
    return complete(uploadID, uploads[uploadID]);
  }
  // The permissive model keeps no tree: a folder holds nothing that it knows of.
  if (op == "/v2/file/list") return json(R"({"items":[],"next_marker":""})");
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

Reply DriveModel::failedAfterDoing(const std::string& path, Reply done) {
  auto it = failures_.find(path);
  // The count goes down only when a reply is replaced, so Fail entries and used-up scripts leave
  // the reply alone.
  if (it == failures_.end() || it->second.remaining <= 0 || !it->second.afterDoing) return done;
  --it->second.remaining;
  return scripted(it->second.status, it->second.code);
}

// The strict model: the drive's requests on its file tree; the hosting service's are the same
// on the files named by paths. The upload steps after the create are keyed by the upload ID
// alone, in both.
Reply DriveModel::treeRequest(const std::string& path, const base::json::Value& body) {
  static constexpr std::string_view kHosting = "/v2/hosting/file/";
  // hosting() sends the later upload steps back here under their drive path, which no longer has
  // the prefix, so the two call each other once at most.
  if (path.starts_with(kHosting)) return hosting(path.substr(kHosting.size()), body);
  const std::string uploadID = text(body, "upload_id");
  auto upload = uploads.find(uploadID);
  if (path == "/v2/file/create") return treeCreate(body);
  // A finished upload is handled like one that never was. This comes before the check for deleted
  // files, so its later steps get NotFound.UploadId even if the file is gone.
  if (upload != uploads.end() && upload->second.completed) upload = uploads.end();
  // The steps of an upload whose file was deleted for good.
  if (upload != uploads.end() && !files_.count(upload->second.fileID) &&
      !pending_.count(upload->second.fileID)) {
    return notFound();
  }
  if (path == "/v2/file/get_upload_url") {
    if (upload == uploads.end()) return noUpload();
    return json(fmt::format(R"({{"file_id":"{}","upload_id":"{}","part_info_list":{}}})",
                            upload->second.fileID, uploadID,
                            partList(uploadID, body.Find("part_info_list"), true)));
  }
  if (path == "/v2/file/list_uploaded_parts") {
    return upload == uploads.end() ? noUpload() : uploadedParts(uploadID, upload->second);
  }
  if (path == "/v2/file/complete") {
    return upload == uploads.end() ? noUpload() : complete(uploadID, upload->second);
  }
  if (path == "/v2/file/get") return treeGet(text(body, "file_id"));
  if (path == "/v2/file/get_download_url") return treeDownloadURL(text(body, "file_id"));
  if (path == "/v2/file/list") return treeList(text(body, "parent_file_id"), body);
  return notFound();
}

// A folder of a name its parent holds already is that folder. A new file of a name the folder
// holds is made beside it, except under the name modes "refuse" (nothing is made: the reply
// names the first item of the name, in ID order) and "auto_rename" (the file takes the next
// free name, "a(1).bin").
Reply DriveModel::treeCreate(const base::json::Value& body) {
  const std::string parent = text(body, "parent_file_id");
  std::string name = text(body, "name");
  const std::string type = text(body, "type").empty() ? "file" : text(body, "type");
  if (!files_.count(parent)) return notFound();
  for (const auto& [id, f] : files_) {
    if (f.parent == parent && f.name == name && f.type == "folder" && type == "folder") {
      return json(
          fmt::format(
              R"({{"file_id":"{}","type":"folder","file_name":{},"parent_file_id":"{}","exist":true}})",
              id, quoted(name), parent),
          201);
    }
  }
  // A create that names a file of the tree makes a new revision of that file.
  const base::json::Value* named = body.Find("file_id");
  // A create with a file_id skips the name check, since it would otherwise collide with the very
  // file it revises.
  if (type == "file" && !named) {
    // Folders count as holders of a name too; trashed items do not.
    auto holder = [&](const std::string& n) -> const File* {
      for (const auto& [id, f] : files_) {
        if (f.parent == parent && f.name == n && !f.trashed) return &f;
      }
      return nullptr;
    };
    const std::string mode = text(body, "check_name_mode");
    if (const File* taken = holder(name); taken && mode == "refuse") {
      return json(
          fmt::format(
              R"({{"file_id":"{}","exist":true,"file_name":{},"parent_file_id":"{}","type":"{}"}})",
              taken->id, quoted(name), parent, taken->type),
          201);
    }
    if (mode == "auto_rename") {
      const std::string wanted = name;
      // Each try starts from the wanted name and not from the last try, so with "a.bin" and
      // "a(1).bin" taken the result is "a(2).bin" and not "a(1)(1).bin". A free name is kept as it
      // is.
      for (int n = 1; holder(name); ++n) name = numberedName(wanted, n);
    }
  }
  const auto namedFile = named ? files_.find(named->text()) : files_.end();
  // The given ID is used when it names a file in the tree; an unknown ID, or that of a folder,
  // gets a new one.
  const std::string id =
      type == "file" && namedFile != files_.end() && namedFile->second.type == "file"
          ? namedFile->first
          : newID();
  if (type == "folder") {
    files_[id] = File{id, parent, name, "folder", ""};
    return json(
        fmt::format(R"({{"file_id":"{}","type":"folder","file_name":{},"parent_file_id":"{}"}})",
                    id, quoted(name), parent),
        201);
  }
  // A rapid upload: the service holds the content already (a hash of rapidHashes that a file of
  // the tree, or no bytes, has), and the file is complete at once.
  const std::string hash = base::text::ToUpper(text(body, "content_hash"));
  // The hash was turned to upper case above, so rapidHashes has to hold upper-case hex for a match
  // in the strict model.
  if (rapidHashes.count(hash)) {
    std::optional<std::string> data;
    if (hash == sha1Upper("")) data.emplace();
    for (const auto& [fid, f] : files_) {
      if (!data && f.type == "file" && sha1Upper(f.data) == hash) data = f.data;
    }
    // A listed hash whose bytes are nowhere in the tree falls through to an ordinary upload,
    // because there is no content to give the file.
    if (data) {
      files_[id] =
          File{id,    parent, name, "file", std::move(*data), text(body, "local_modified_at"),
               false, ++made_};
      return json(
          fmt::format(
              R"({{"file_id":"{}","rapid_upload":true,"file_name":{},"parent_file_id":"{}","type":"file"}})",
              id, quoted(name), parent),
          201);
    }
  }
  const std::string uploadID = "up" + id.substr(30);
  uploads[uploadID].fileID = id;
  uploads[uploadID].name = name;
  declare(uploads[uploadID], body);
  // A new revision of a file keeps the file's place among the others.
  const int64_t made = namedFile != files_.end() ? namedFile->second.made : ++made_;
  pending_[id] = File{id, parent, name, "file", "", text(body, "local_modified_at"), false, made};
  return json(
      fmt::format(
          R"({{"file_id":"{}","upload_id":"{}","file_name":{},"parent_file_id":"{}","type":"file","part_info_list":{}}})",
          id, uploadID, quoted(name), parent,
          partList(uploadID, body.Find("part_info_list"), false)),
      201);
}

std::string DriveModel::record(const File& f) const {
  // Only the size can be overridden; both hashes are still taken from the real bytes.
  auto reported = reportedSizes_.find(f.id);
  // The creation number serves as seconds of one day, so files sort by time in the order they were
  // made: number 3725 gives 01:02:05. It wraps after 86400 files.
  std::string more = fmt::format(R"(,"created_at":"2026-01-01T{:02}:{:02}:{:02}Z")",
                                 f.made / 3600 % 24, f.made / 60 % 60, f.made % 60);
  if (!f.localModifiedAt.empty()) more += R"(,"local_modified_at":)" + quoted(f.localModifiedAt);
  if (f.trashed) more += R"(,"trashed":true,"trashed_at":"2026-01-02T00:00:00Z")";
  return fmt::format(
      R"({{"drive_id":"1","domain_id":"dom","file_id":"{}","parent_file_id":"{}","name":{},"type":"{}","size":{},"content_hash":"{}","content_hash_name":"sha1","crc64_hash":"{}","status":"available"{}}})",
      f.id, f.parent, quoted(f.name), f.type,
      reported != reportedSizes_.end() ? reported->second : static_cast<int64_t>(f.data.size()),
      sha1Upper(f.data), hash::CRC64Text(hash::CRC64(f.data)), more);
}

Reply DriveModel::treeGet(const std::string& id) const {
  auto it = files_.find(id);
  return it == files_.end() ? notFound() : json(record(it->second));
}

Reply DriveModel::treeDownloadURL(const std::string& id) {
  auto it = files_.find(id);
  if (it == files_.end() || it->second.type != "file" || !objectStorage) return notFound();
  const File& f = it->second;
  // Stored again on each request, because files from Seed, Add and AddPath, and rapid uploads, did
  // not pass through complete() and would be missing behind the URL.
  objectStorage->PutObject(fileKey(f.id), f.data);
  return json(fmt::format(
      R"({{"url":{},"size":{},"crc64_hash":"{}","content_hash":"{}","file_id":"{}","drive_id":"1"}})",
      quoted(objectStorage->Presign(fileKey(f.id), time(nullptr) + 3600)), f.data.size(),
      hash::CRC64Text(hash::CRC64(f.data)), sha1Upper(f.data), f.id));
}

// A page of the folder's children in ID order, after the marker; its next marker is the last
// child it holds while more follow.
Reply DriveModel::treeList(const std::string& parent, const base::json::Value& body) {
  if (!files_.count(parent)) return notFound();
  // An absent, zero or negative limit means 100, so a page holds at least one child whenever one
  // is left.
  const int64_t limit = number(body, "limit") > 0 ? number(body, "limit") : 100;
  const std::string marker = text(body, "marker");
  ++listPages_;
  std::vector<const File*> children;
  for (const auto& [id, f] : files_) {
    // The marker itself is excluded, so a page starts just after the last child of the one before;
    // an empty marker sorts before all IDs and gives the first page.
    if (f.parent == parent && id > marker) children.push_back(&f);
  }
  std::string items;
  size_t n = 0;
  for (; n < children.size() && static_cast<int64_t>(n) < limit; ++n) {
    if (n > 0) items += ",";
    items += record(*children[n]);
  }
  // Five children with a limit of 2 give pages of 2, 2 and 1, with the second and fourth ID as
  // markers and then an empty one. A marker implies n is at least 1, so n - 1 is in range.
  std::string next = n < children.size() ? children[n - 1]->id : "";
  // The scripted marker replaces the real one even on the last page, so the listing of such a
  // folder does not end by itself.
  if (auto it = loopingFolders_.find(parent); it != loopingFolders_.end()) next = it->second;
  return json(fmt::format(R"({{"items":[{}],"next_marker":"{}"}})", items, next));
}

// Made when first needed, so a test that stays with the drive does not find "/" among its files;
// calling it again changes nothing.
void DriveModel::hostingRoot() { files_.try_emplace("/", File{"/", "", "", "folder", ""}); }

Reply DriveModel::hosting(const std::string& op, const base::json::Value& body) {
  hostingRoot();
  if (op == "create") return hostingCreate(body);
  if (op == "get_upload_url" || op == "list_uploaded_parts" || op == "complete") {
    return treeRequest("/v2/file/" + op, body);
  }
  // A hosting path is the item's key in files_, so the tree's functions take it as an ID, and
  // withPaths adds the path fields to their reply.
  if (op == "list") return withPaths(treeList(text(body, "parent_file_path"), body));
  if (op == "get") return withPaths(treeGet(text(body, "file_path")));
  if (op == "get_download_url") return treeDownloadURL(text(body, "file_path"));
  return notFound();
}

Reply DriveModel::hostingCreate(const base::json::Value& body) {
  const std::string parent = text(body, "parent_file_path");
  const std::string name = text(body, "name");
  auto folder = files_.find(parent);
  // A slash in the name is refused because it would make a path whose folders between are not in
  // the tree.
  if (folder == files_.end() || folder->second.type != "folder" || name.empty() ||
      name.find('/') != std::string::npos) {
    return notFound();
  }
  // The root is the one parent that ends in a slash: "a" under "/" gives "/a", and under "/x" it
  // gives "/x/a".
  const std::string path = (parent == "/" ? "" : parent) + "/" + name;
  if (text(body, "type") == "folder") {
    files_.try_emplace(path, File{path, parent, name, "folder", ""});
    return json(fmt::format(R"({{"drive_id":"1","file_path":{},"type":"folder"}})", quoted(path)),
                201);
  }
  // The file's ID is its path, so a number is drawn for the upload alone, and its last ten digits
  // are used: 12 gives "up0000000012". Two uploads to one path thus stay apart.
  const std::string uploadID = "up" + newID().substr(30);
  uploads[uploadID].fileID = path;
  uploads[uploadID].name = name;
  declare(uploads[uploadID], body);
  // A file already at this path stays as it is until complete() puts the new one in its place.
  pending_[path] = File{path, parent, name, "file", "", "", false, ++made_};
  return json(
      fmt::format(
          R"({{"drive_id":"1","file_path":{},"upload_id":"{}","type":"file","part_info_list":{}}})",
          quoted(path), uploadID, partList(uploadID, body.Find("part_info_list"), false)),
      201);
}

}  // namespace fakes::drive_model
