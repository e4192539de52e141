// A stateful drive service and object storage, for tests, benchmarks and the end-to-end fake
// process: folders, uploads with their parts (standard and hosting domain), rapid upload by
// content hash, names that are taken, listing of uploaded parts, completion with the SHA-1 of
// what was stored, deletes and download URLs. Parts go to "/store/" on the same fake unless a
// storage host of their own, or a fake object storage, is set.
//
// By default the model is permissive, as a unit test wants it: unknown upload IDs and parents
// are taken, a folder's listing is empty, requests it does not know are left to the fake's
// script. In strict mode it is the service as the engine meets it: it keeps a file tree (files,
// folders and hosting paths) with folder listing in pages, file records and download URLs, and
// answers what it does not know with the service's errors.
//
// Faults and quirks a test asks for are settings: parts that fail, a part whose PUTs are held,
// a slow storage with short-lived URLs, a completion reply with another content hash or none,
// paths whose next replies are scripted errors, a listing whose pages never end. The strict
// model refuses a completion whose parts do not add up to the size its create declared, or do
// not have the content hash it declared, with 400 "InvalidParameterNotMatch", as the service
// does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/time/clock.h"
#include "fakes/drive_service/fake_drive_service.h"

namespace base::json {
class Value;
}
namespace fakes::object_storage {
class FakeObjectStorage;
}

namespace fakes::drive_model {

// A file ID of the service's 40 characters: `prefix` filled with '0'. The n-th file the model
// makes is FileID(n), "f<n>0000...".
std::string FileID(std::string prefix);
inline std::string FileID(int n) { return FileID("f" + std::to_string(n)); }

class DriveModel {
 public:
  // Answers the requests of `service` until the destructor.
  explicit DriveModel(drive_service::FakeDriveService& service);
  // Answers only the requests given to Handle, for a server of the caller's own: its part URLs
  // need a `storageHost` or an `objectStorage`.
  DriveModel();
  ~DriveModel();
  DriveModel(const DriveModel&) = delete;
  DriveModel& operator=(const DriveModel&) = delete;

  // A parallel upload's SHA-1 state as sent with a part's URL request.
  struct Sha1Ctx {
    std::vector<std::optional<int64_t>> h;
    std::optional<int64_t> partOffset;
  };
  struct Upload {
    std::string name, fileID;
    std::map<int64_t, std::string> parts;  // the bytes stored under each part number
    std::map<int64_t, Sha1Ctx> states;
    std::set<int64_t> asked;  // the part numbers URLs were asked for
    // What the strict model's create declared of the file: its size, and its content hash when
    // it gave one. A completion whose parts are not that file is refused.
    std::optional<int64_t> declaredSize;
    std::string declaredHash;
    // The strict model completed it: as the service, it knows the upload no longer.
    bool completed = false;
  };
  // A file or folder of the strict model's tree. Hosting files have their paths as IDs ("/" the
  // root, "/a/b" below it); drive IDs never begin with "/".
  struct File {
    std::string id, parent, name, type;  // type "file" or "folder"
    std::string data;
    // What the service's record says beside: the local modification time its create declared
    // (RFC 3339; empty: none), whether it is in the recycle bin, and the order in which the
    // model made its files (its creation time, a second apart).
    std::string localModifiedAt = {};
    bool trashed = false;
    int64_t made = 0;
  };

  // The reply to a request of the service, or nullopt where the fake's script answers.
  std::optional<drive_service::Reply> Handle(const drive_service::RecordedRequest& r);

  // Settings and state: a test reads and writes them under `mu` while requests may arrive
  // (the fake's threads answer several at once), or freely while none can.
  std::mutex mu;                     // guards the members below
  std::condition_variable urlsSeen;  // a URL request was recorded
  // Upper-case SHA-1 texts the service holds. The strict model makes a rapid upload of such a
  // hash from a file of its tree that has it (or from no bytes).
  std::set<std::string> rapidHashes;
  std::set<std::string> takenNames;  // a create with check_name_mode "refuse" finds these
  std::string contentHashOverride;   // "": the SHA-1 of the parts; "-": none in the reply
  std::set<int64_t> failingParts;    // PUTs of these part numbers get a storage error
  // Where the part URLs point ("host:port"): empty, the fake itself, which stores the parts.
  std::string storageHost;
  // Parts are PUT to this storage through its presigned URLs (their ETags its CRC-64), and
  // downloads come from it; null: "/store/" as above, with ETags "etag-<part number>".
  object_storage::FakeObjectStorage* objectStorage = nullptr;
  // The service as the engine meets it (see above): unknown upload IDs, parents, files and
  // paths are the service's 404s, a body that is no JSON a 400, a completion needs every part
  // a URL was asked for and answers the file's record; file IDs are 40 digits.
  bool strict = false;
  std::string loggingInfo;                // get_logging_info's reply body; empty: not answered
  std::map<std::string, Upload> uploads;  // by upload ID
  std::map<std::string, std::string> downloadURLs;  // get_download_url by file ID
  std::vector<std::string> deleted;                 // file IDs, in order
  std::vector<std::vector<int64_t>> urlRequests;    // the part numbers of each URL request
  int ctxChecked = 0;
  std::vector<std::string> ctxMismatches;  // part numbers whose SHA-1 state was wrong
  int creates = 0;
  // A slow storage with short-lived URLs: each URL lives `urlLifetime` by `slow`'s time, each
  // PUT takes `putTakes` of it before the storage looks at the URL, and an expired URL is
  // refused as storage refuses it. The first PUT waits until `urlsBeforeFirstPut` URL requests
  // have come. Unset: URLs that never expire and PUTs that take no time.
  base::FakeClock* slow = nullptr;
  std::chrono::seconds urlLifetime{30};
  std::chrono::seconds putTakes{25};
  size_t urlsBeforeFirstPut = 0;
  int expiredPuts = 0;

  // The stored parts of an upload, joined in part order, and their numbers.
  std::string PartsOf(const std::string& uploadID);
  std::vector<int64_t> StoredParts(const std::string& uploadID);
  // The bytes of each completed file by its name, and the PUTs the storage took.
  std::map<std::string, std::string> Completed();
  int Puts();
  int PutsOf(int64_t part);

  // The strict model's tree, and the files it adds for a test. Seed adds a folder under the
  // root with `count` files of `size` + i bytes named f0000...; Add one item under `parent` of
  // `size` bytes, reported with `reportedSize` when given; AddPath an item at a hosting path,
  // with every missing folder above it (false: no such path).
  std::vector<File> Files();
  std::string Seed(const std::string& name, int64_t count, int64_t size);
  std::string Add(std::string parent, const std::string& name, std::string type, int64_t size,
                  std::optional<int64_t> reportedSize);
  bool AddPath(const std::string& path, bool folder, int64_t size);
  // Every page of the folder's listing names `marker` as the next, the last page too.
  void LoopListing(const std::string& folder, const std::string& marker);
  // The next `count` requests of `path` are answered with `status` and the error `code`.
  void Fail(const std::string& path, int status, const std::string& code, int count);
  // The strict model carries out the next `count` requests of `path` and then answers them
  // with `status` and the error `code`, as a reply lost on its way back does: what the request
  // made stays made.
  void FailAfterDoing(const std::string& path, int status, const std::string& code, int count);
  // The strict model's file (or hosting path) `id` is deleted for good: it leaves the tree, and
  // the steps of its uploads are answered 404 "NotFound", as for a file the service does not
  // know.
  void Remove(const std::string& id);
  // The file `id` goes to the recycle bin: its record and the listings say so, and it no longer
  // holds its name.
  void Trash(const std::string& id);
  // Requests by path, and the listing pages served.
  std::map<std::string, int> Calls();
  int ListPages();

  // PUTs of part `n` wait until Release, then fail; 0: none waits.
  void HoldPart(int64_t n);
  bool Holding();
  int Held();  // how many PUTs have been held so far
  void Release();

 private:
  struct Failure {
    int status;
    std::string code;
    int remaining;
    bool afterDoing = false;  // the request is carried out before the failure is answered
  };
  std::optional<drive_service::Reply> put(const drive_service::RecordedRequest& r);
  std::optional<drive_service::Reply> held(int64_t part);
  std::optional<drive_service::Reply> slowPut(std::unique_lock<std::mutex>& lock,
                                              const drive_service::RecordedRequest& r);
  std::optional<drive_service::Reply> create(const std::string& path,
                                             const base::json::Value& body);
  drive_service::Reply complete(const std::string& uploadID, Upload& u);
  drive_service::Reply uploadedParts(const std::string& uploadID, const Upload& u) const;
  std::string url(const std::string& uploadID, int64_t part) const;
  std::map<int64_t, std::string> stored(const std::string& uploadID, const Upload& u) const;
  std::string newID();
  // The strict model's file tree.
  drive_service::Reply treeRequest(const std::string& path, const base::json::Value& body);
  drive_service::Reply treeCreate(const base::json::Value& body);
  // The answer of a strict request, or the failure FailAfterDoing set for its path.
  drive_service::Reply failedAfterDoing(const std::string& path, drive_service::Reply done);
  drive_service::Reply treeList(const std::string& parent, const base::json::Value& body);
  drive_service::Reply treeGet(const std::string& id) const;
  drive_service::Reply treeDownloadURL(const std::string& id);
  drive_service::Reply hosting(const std::string& op, const base::json::Value& body);
  drive_service::Reply hostingCreate(const base::json::Value& body);
  std::string record(const File& f) const;
  void hostingRoot();
  std::string partList(const std::string& uploadID, const base::json::Value* asked, bool record);
  void checkStates(const std::map<int64_t, std::string>& parts, Upload& u);

  drive_service::FakeDriveService* service_;
  // guarded by mu:
  std::map<std::string, std::string> completed_;
  std::map<std::string, File> files_;
  std::map<std::string, File> pending_;  // created, not completed
  std::map<std::string, Failure> failures_;
  std::map<std::string, int> calls_;
  std::map<std::string, std::string> loopingFolders_;  // folder ID to the marker it repeats
  std::map<std::string, int64_t> reportedSizes_;       // sizes reported other than the data's
  int64_t nextID_ = 1000;
  int64_t made_ = 0;  // the last File::made given
  int listPages_ = 0;
  std::map<int64_t, int> putsOf_;
  int puts_ = 0;
  std::mutex holdMu_;  // guards held_, holding_ and heldCount_
  std::condition_variable holdCv_;
  int64_t held_ = 0;
  bool holding_ = false;
  int heldCount_ = 0;
};

}  // namespace fakes::drive_model
