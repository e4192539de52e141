// A stateful drive service and object storage on the one fake drive service, for tests and
// benchmarks of whole flows: folders, uploads with their parts (standard and hosting domain),
// rapid upload by content hash, names that are taken, listing of uploaded parts, completion
// with the SHA-1 of what was stored, deletes and download URLs. Parts go to "/store/" on the
// same fake unless a storage host of their own is set.
//
// Faults and quirks a test asks for are settings: parts that fail, a part whose PUTs are held,
// a slow storage with short-lived URLs, a completion reply with another content hash or none.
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

namespace fakes::drive_model {

// A file ID of the service's 40 characters: `prefix` filled with '0'. The n-th file the model
// makes is FileID(n), "f<n>0000...".
std::string FileID(std::string prefix);
inline std::string FileID(int n) { return FileID("f" + std::to_string(n)); }

class DriveModel {
 public:
  // Answers the requests of `service` until the destructor.
  explicit DriveModel(drive_service::FakeDriveService& service);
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
  };

  // Settings and state: a test reads and writes them under `mu` while requests may arrive
  // (the fake's threads answer several at once), or freely while none can.
  std::mutex mu;                      // guards the members below
  std::condition_variable urlsSeen;   // a URL request was recorded
  std::set<std::string> rapidHashes;  // upper-case SHA-1 texts the service holds
  std::set<std::string> takenNames;   // a create with check_name_mode "refuse" finds these
  std::string contentHashOverride;    // "": the SHA-1 of the parts; "-": none in the reply
  std::set<int64_t> failingParts;     // PUTs of these part numbers get a storage error
  // Where the part URLs point ("host:port"): empty, the fake itself, which stores the parts.
  std::string storageHost;
  std::map<std::string, Upload> uploads;            // by upload ID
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

  // PUTs of part `n` wait until Release, then fail; 0: none waits.
  void HoldPart(int64_t n);
  bool Holding();
  int Held();  // how many PUTs have been held so far
  void Release();

 private:
  std::optional<drive_service::Reply> handle(const drive_service::RecordedRequest& r);
  std::optional<drive_service::Reply> put(const drive_service::RecordedRequest& r);
  std::optional<drive_service::Reply> held(int64_t part);
  std::optional<drive_service::Reply> slowPut(std::unique_lock<std::mutex>& lock,
                                              const drive_service::RecordedRequest& r);
  std::optional<drive_service::Reply> create(const std::string& path,
                                             const base::json::Value& body);
  drive_service::Reply complete(Upload& u);
  drive_service::Reply uploadedParts(const Upload& u) const;
  std::string url(const std::string& uploadID, int64_t part) const;
  std::string partList(const std::string& uploadID, const base::json::Value* asked, bool record);
  void checkStates(Upload& u);

  drive_service::FakeDriveService& service_;
  std::map<std::string, std::string> completed_;  // guarded by mu
  std::map<int64_t, int> putsOf_;                 // guarded by mu
  int puts_ = 0;                                  // guarded by mu
  std::mutex holdMu_;                             // guards held_, holding_ and heldCount_
  std::condition_variable holdCv_;
  int64_t held_ = 0;
  bool holding_ = false;
  int heldCount_ = 0;
};

}  // namespace fakes::drive_model
