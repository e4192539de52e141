// What the uploader and downloader tests share: a user's drive-service access pointed at the
// loopback fake over plain HTTP, the user's pools, a record of the hooks in the order they
// ran, and a scratch folder.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
  ServiceEnv() {
    (void)registry.AddToken(kDomain, kUser, fake.host(), "tok-1", "", "",
                            std::chrono::system_clock::now() + std::chrono::hours(2));
    ::zel::ZelHooks hooks;
    hooks.registry = &registry;
    hooks.sleep = [](std::chrono::milliseconds) {};
    zel = ::zel::NewZel(kDomain, kUser, log.logger, hooks);
    auto made = connpool::NewHttpConn(connpool::DefaultConnConfig());
    if (made) conn = *made;
    pool = std::make_shared<memorypool::MemoryPool>(1 << 20, 2, 0);
  }

  fakes::drive_service::FakeDriveService fake;
  ::zel::zelclient::clientFactory registry{base::RealClock(),
                                           [](const ::zel::zelclient::HostingConfig& config) {
                                             ::zel::zelclient::HostingConfig plain = config;
                                             plain.Protocol = "http";
                                             return ::zel::zelclient::NewSdkHostingClient(plain);
                                           },
                                           [](zelsdk::client::Config& config) {
                                             config.Protocol = "http";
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
            [this](model::TransferTask&) { add("Created"); },
            [this](model::TransferTask&, const model::PartPtr& p) {
              add("Part:" + std::to_string(p->PartNumber));
              if (onPart) onPart(p);
            },
            [this](model::TransferTask&) { add("Complete"); },
            [this](model::TransferTask& t) { canceled(t); }};
  }
  download::DownloadCallback Download() {
    auto u = Upload();
    return {u.OnUploadBegin, u.OnFileCreated, u.OnPartCompleted, u.OnFileComplete,
            u.OnTaskCanceled};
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
inline std::optional<base::Error> CancelWhenStalled(
    const std::function<base::Error(const base::Context&)>& op,
    const std::function<bool()>& stalled) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  std::promise<base::Error> result;
  std::jthread runner([&, ctx = ctx] { result.set_value(op(ctx)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!stalled() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  const bool didStall = stalled();
  cancel();
  auto done = result.get_future();
  // A transfer that does not return hangs the join below; the test's time limit ends it.
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
  if (!didStall) return std::nullopt;
  return done.get();
}

// Bytes that differ from part to part, so a part in the wrong place shows.
inline std::string PatternBytes(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Parts of `size` bytes each (the last one shorter) covering `total` bytes.
inline model::PartList PlanParts(int64_t total, int64_t size, const std::string& actionID = "") {
  model::PartList parts;
  for (int64_t off = 0, n = 1; off < total || (total == 0 && n == 1); off += size, ++n) {
    auto p = std::make_shared<model::TransferPart>();
    p->PartNumber = n;
    p->Offset = off;
    p->Size = std::min(size, total - off);
    p->ActionID = actionID;
    parts.push_back(p);
    if (total == 0) break;
  }
  return parts;
}

}  // namespace datatransfer::singlefiletransfer::zel::testing
