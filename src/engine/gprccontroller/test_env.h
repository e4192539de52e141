// For the engine's tests over real task managers: the process-wide settings store and
// task-manager factory, set up once per test process, with per-user stores in a temporary
// folder and the drive service faked on loopback.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/log/log.h"
#include "base/time/clock.h"
#include "datatransfer/config/config.h"
#include "datatransfer/taskmanager/task_manager.h"
#include "fakes/drive_service/fake_drive_service.h"
#include "zel-sdk/client/client.h"
#include "zel/zel.h"
#include "zel/zelclient/client_factory.h"

namespace engine::gprccontroller::test {

inline fakes::drive_service::Reply reply(int status, std::string body) {
  fakes::drive_service::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// One process-wide set-up: the settings store and the task-manager factory are process-wide.
class Env {
 public:
  static Env& Get() {
    static Env* env = new Env();  // lives until the process ends, as the managers do
    return *env;
  }
  std::filesystem::path root;
  fakes::drive_service::FakeDriveService fake;
  zel::zelclient::clientFactory registry{base::RealClock(), {}, [](zelsdk::client::Config& config) {
                                           config.Protocol = "http";
                                           return zelsdk::client::NewClient(&config);
                                         }};

  // A fresh user with a token in the test registry (for the task managers' drive calls) and
  // in the process registry (for validation).
  // Its drive service is `host`, or `fake` when empty.
  std::string User(const std::string& name, std::string host = "") {
    if (host.empty()) host = fake.host();
    const auto expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
    EXPECT_FALSE(registry.AddToken("dom", name, host, "tok", "", "", expiry));
    EXPECT_FALSE(zel::zelclient::AddToken("dom", name, host, "tok", "", "", expiry));
    return name;
  }

 private:
  Env() {
    char tmpl[] = "/tmp/dt-controllers-XXXXXX";
    root = ::mkdtemp(tmpl);
    datatransfer::config::CommandLine options;
    options.dataPath = (root / "data").string();
    options.logPath = root.string();
    EXPECT_FALSE(datatransfer::config::DefaultStore().Init(options));
    datatransfer::taskmanager::TaskManagerHooks hooks;
    hooks.newZel = [this](const std::string& d, const std::string& u, base::log::LoggerPtr logger) {
      zel::ZelHooks zh;
      zh.registry = &registry;
      zh.sleep = [](std::chrono::milliseconds) {};
      return zel::NewZel(d, u, std::move(logger), zh);
    };
    // The managers log to the test's output, not to a file of the logger factory.
    datatransfer::taskmanager::Factory().SetHooks(hooks, base::log::GetDefaultLogger(""),
                                                  options.dataPath);
    fake.SetDefault(reply(404, R"({"code":"NotFound","message":"m"})"));
  }
};

// The managers' threads must end before the process's statics go (the clock they read).
class StopManagersAtExit : public ::testing::Environment {
 public:
  void TearDown() override { datatransfer::taskmanager::StopAllManager(); }
};
inline const auto* const stopManagers = ::testing::AddGlobalTestEnvironment(new StopManagersAtExit);

}  // namespace engine::gprccontroller::test
