// What the uploader and downloader tests and the transfer benchmark share: a user's
// drive-service access pointed at the loopback fake over plain HTTP, the user's pools, a record
// of the hooks in the order they ran, a scratch folder and part plans.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time/clock.h"
#include "datatransfer/model/transfer_task.h"
#include "datatransfer/singlefiletransfer/connpool/conn_pool.h"
#include "datatransfer/singlefiletransfer/memorypool/memory_pool.h"
#include "datatransfer/singlefiletransfer/zel/download/downloader.h"
#include "datatransfer/singlefiletransfer/zel/upload/uploader.h"
#include "fakes/drive_service/fake_drive_service.h"
#include "support/files.h"
#include "support/memory_log.h"
#include "zel-sdk/client/client.h"
#include "zel/zel.h"
#include "zel/zelclient/client_factory.h"

namespace datatransfer::singlefiletransfer::zel::testing {

inline const std::string kDomain = "dom";
inline const std::string kUser = "u1";

struct ServiceEnv {
  // The user's service is the fake, or the peer at `endpoint` ("host:port") spoken to over
  // `protocol`.
  explicit ServiceEnv(const std::string& endpoint = "", std::string protocol = "http");

  fakes::drive_service::FakeDriveService fake;
  const std::string protocol;
  ::zel::zelclient::clientFactory registry{base::RealClock(),
                                           [this](const ::zel::zelclient::HostingConfig& config) {
                                             ::zel::zelclient::HostingConfig chosen = config;
                                             chosen.Protocol = protocol;
                                             return ::zel::zelclient::NewSdkHostingClient(chosen);
                                           },
                                           [this](zelsdk::client::Config& config) {
                                             config.Protocol = protocol;
                                             return zelsdk::client::NewClient(&config);
                                           }};
  testsupport::MemoryLog log;
  std::shared_ptr<::zel::Zel> zel;
  connpool::HttpConnPtr conn;
  std::shared_ptr<memorypool::MemoryPool> pool;
};

// The hooks as they ran: "Begin", "Created", "Part:<n>", "Complete", "Canceled" (with
// ":<error>" when the task's Error is set). Safe for the part threads.
class HookLog {
 public:
  upload::UploadCallback Upload() {
    return {[this](model::TransferTask&) { add("Begin"); },
            [this](model::TransferTask&) {
              add("Created");
              return createdFails;
            },
            [this](model::TransferTask&, const model::PartPtr& p) {
              add("Part:" + std::to_string(p->PartNumber));
              if (onPart) onPart(p);
            },
            [this](model::TransferTask&) { add("Complete"); },
            [this](model::TransferTask& t) { canceled(t); },
            // No store to record that a create goes: every create goes.
            {}};
  }
  download::DownloadCallback Download() {
    auto u = Upload();
    // No store to record a name the rename takes: every rename goes on.
    return {u.OnUploadBegin,  u.OnFileCreated,  u.OnPartCompleted,
            u.OnFileComplete, u.OnTaskCanceled, {}};
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  size_t Count(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& e : events_) n += e.rfind(prefix, 0) == 0;
    return n;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // Runs on the part's thread after it is recorded.
  std::function<void(const model::PartPtr&)> onPart;
  // What the upload's file-created hook answers: the IDs could not be stored.
  base::Error createdFails;

 private:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  void canceled(const model::TransferTask& t) {
    const base::Error err = t.GetError();
    add(err ? "Canceled:" + err.Text() : std::string("Canceled"));
  }
  mutable std::mutex mu_;  // guards events_
  std::vector<std::string> events_;
};

// A folder of its own, removed with everything in it.
class ScratchDir : public testsupport::TempDir {
 public:
  ScratchDir() : testsupport::TempDir("transfer") {}
  std::string File(const std::string& name) const { return Path(name); }
};

using testsupport::ReadFile;
using testsupport::WriteFile;

// Runs `op` on a thread of its own, waits (at most 20 s) until `stalled` holds, cancels the
// context `op` was given and gives what `op` returned; nullopt when `op` never stalled.
std::optional<base::Error> CancelWhenStalled(
    const std::function<base::Error(const base::Context&)>& op,
    const std::function<bool()>& stalled);

// Bytes that differ from part to part, so a part in the wrong place shows.
std::string PatternBytes(size_t n, unsigned seed = 1);

// Parts of `size` bytes each (the last one shorter) covering `total` bytes.
model::PartList PlanParts(int64_t total, int64_t size, const std::string& actionID = "");

}  // namespace datatransfer::singlefiletransfer::zel::testing
