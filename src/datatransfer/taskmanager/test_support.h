// What the tests of task management share: waiting on a condition with a deadline, and a
// user's drive-service wrapper over the fake drive service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/log/log.h"
#include "base/time/clock.h"
#include "datatransfer/dao/dao_test_support.h"
#include "datatransfer/model/task_id.h"
#include "datatransfer/model/transfer_task.h"
#include "datatransfer/singlefiletransfer/connpool/conn_pool.h"
#include "datatransfer/taskmanager/base_task_manager.h"
#include "datatransfer/taskmanager/task_manager.h"
#include "fakes/drive_service/fake_drive_service.h"
#include "support/files.h"
#include "zel-sdk/client/client.h"
#include "zel/zel.h"
#include "zel/zelclient/client_factory.h"
#include "zel/zelclient/hosting_client_sdk.h"

namespace datatransfer::taskmanager::testing {

using namespace std::chrono_literals;

using TempDir = testsupport::TempDir;

// Polls `cond` until it holds or `timeout` passes; the result of the last poll.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::yield();
    std::this_thread::sleep_for(1ms);  // polling interval, not a wait for the event
  }
  return cond();
}

// The fake drive service with a registry entry for ("dom", "u1") that points at it.
class FakeDrive {
 public:
  FakeDrive() {
    (void)registry.AddToken("dom", "u1", service.host(), "tok", "", "",
                            clock.Now() + std::chrono::hours(2));
  }
  std::shared_ptr<zel::Zel> NewZel(const std::string& domainID = "dom",
                                   const std::string& userID = "u1") {
    zel::ZelHooks hooks;
    hooks.registry = &registry;
    hooks.sleep = [](std::chrono::milliseconds) {};
    return zel::NewZel(domainID, userID, nullptr, hooks);
  }
  // The hooks of a user's engine over this service: schedulers that tick every `pullPeriod`,
  // and `clock` for the retry times.
  TaskManagerHooks Hooks(std::chrono::milliseconds pullPeriod, const base::Clock* clock) {
    TaskManagerHooks hooks;
    hooks.newZel = [this](const std::string& d, const std::string& u, base::log::LoggerPtr) {
      return NewZel(d, u);
    };
    hooks.clock = clock;
    hooks.pullPeriod = pullPeriod;
    return hooks;
  }

  base::FakeClock clock;
  fakes::drive_service::FakeDriveService service;
  zel::zelclient::clientFactory registry{clock,
                                         [](const zel::zelclient::HostingConfig& config) {
                                           zel::zelclient::HostingConfig plain = config;
                                           plain.Protocol = "http";
                                           return zel::zelclient::NewSdkHostingClient(plain);
                                         },
                                         [](zelsdk::client::Config& config) {
                                           config.Protocol = "http";
                                           return zelsdk::client::NewClient(&config);
                                         }};
};

// The name of the temporary file that a folder download's child row for the cloud file `fileID`
// of drive "1" at `localPath` writes before its rename: anyone who knows the folder can know it.
inline std::string DownloadTempName(const std::string& localPath, const std::string& fileID) {
  model::TransferTask child;
  child.LocalPath = localPath;
  child.CloudDriveID = "1";
  child.CloudFileID = fileID;
  child.Action = model::ActionDownload;
  return model::BaseName(child.GetDownloadTempPath());
}

inline fakes::drive_service::Reply JSONReply(std::string body, int status = 200) {
  fakes::drive_service::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The options of one side of a user's manager over `drive`, whose schedulers pull only when
// told (their tick is an hour of `clock`), so that tests drive the engine callbacks by hand.
inline std::shared_ptr<TaskManagerOption> SideOption(FakeDrive& drive, base::FakeClock& clock) {
  auto option = std::make_shared<TaskManagerOption>();
  option->ctx = base::Context();
  option->domainID = "dom";
  option->userID = "u1";
  option->logger = base::log::GetDefaultLogger("");
  option->zel = drive.NewZel();
  option->conn = singlefiletransfer::connpool::NewHttpConn({}).value();
  option->clock = &clock;
  option->schedulerHooks.clock = &clock;
  option->schedulerHooks.pullPeriod = std::chrono::hours(1);
  return option;
}

// The rows of the side `action` of `m` by local path, and as a test failure shows them.
inline std::map<std::string, model::TransferTask> RowsByPath(TaskManager& m,
                                                             model::TransferAction action) {
  std::map<std::string, model::TransferTask> byPath;
  auto l = m.ListTransferTask(base::Context(), action, dao::ListTaskOption{});
  if (l) {
    for (auto& t : l->Tasks) byPath[t.LocalPath] = t;
  }
  return byPath;
}
inline std::string ShownRows(TaskManager& m, model::TransferAction action) {
  std::string out;
  for (const auto& [path, t] : RowsByPath(m, action)) {
    out += path + ": " + std::string(model::String(t.State)) + " " + t.FailReason + "\n";
  }
  return out;
}

// Runs `sql` on the database file `file` as another process would, waiting for the engine's
// writes: a store that refuses writes is one whose triggers refuse them.
inline void onStore(const std::string& file, const std::string& sql) {
  const std::string out = dao::testing::Sqlite(file, "PRAGMA busy_timeout=5000;" + sql);
  EXPECT_TRUE(out.empty() || out == "5000") << out;
}
// `trigger`: its name, then when it fires ("rows BEFORE UPDATE ON task").
inline void refuseWrites(const std::string& file, const std::string& trigger) {
  onStore(file, "CREATE TRIGGER " + trigger +
                    " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
}
inline void takeWrites(const std::string& file, const std::string& trigger) {
  onStore(file, "DROP TRIGGER " + trigger.substr(0, trigger.find(' ')) + ";");
}

}  // namespace datatransfer::taskmanager::testing
