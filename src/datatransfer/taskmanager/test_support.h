// What the tests of task management share: temporary folders, waiting on a condition with a
// deadline, and a user's drive-service wrapper over the fake drive service.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/time/clock.h"
#include "fakes/drive_service/fake_drive_service.h"
#include "zel-sdk/client/client.h"
#include "zel/zel.h"
#include "zel/zelclient/client_factory.h"

namespace datatransfer::taskmanager::testing {

using namespace std::chrono_literals;

// A folder removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tm-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Join(const std::string& rel) const { return (std::filesystem::path(path_) / rel); }

 private:
  std::string path_;
};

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

  base::FakeClock clock;
  fakes::drive_service::FakeDriveService service;
  zel::zelclient::clientFactory registry{clock, {}, [](zelsdk::client::Config& config) {
                                           config.Protocol = "http";
                                           return zelsdk::client::NewClient(&config);
                                         }};
};

inline fakes::drive_service::Reply JSONReply(std::string body, int status = 200) {
  fakes::drive_service::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

}  // namespace datatransfer::taskmanager::testing
