// Test helpers of the request runtime: a listener that records progress events, a capture of
// the runtime's debug lines, and a fixture that clears the proxy environment variables. The
// loopback server, ports and child processes come from the shared test machinery.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "debug/debug.h"
#include "support/scoped.h"
#include "support/test_server.h"
#include "vik/request.h"
#include "vik/utils/progress.h"

namespace vik::testing {

// Each request on its own connection: the runtime's pooled clients keep theirs open.
inline constexpr auto kOneRequestEach = testsupport::TestServer::Connections::OneRequestEach;

class RecordingListener final : public utils::ProgressListener {
 public:
  void ProgressChanged(const utils::ProgressEvent& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::vector<utils::ProgressEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;  // guards events_
  std::vector<utils::ProgressEvent> events_;
};

// Captures debug lines while alive and turns the runtime's printer on.
class DebugLines {
 public:
  DebugLines()
      : print_(debug::hookPrint,
               [this](std::string_view s) {
                 std::lock_guard lock(mu_);
                 lines_.emplace_back(s);
               }),
        printer_(debugLog(), debug::Printer(true)) {}
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Contains(const std::string& line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
  testsupport::ScopedHook<std::function<void(std::string_view)>> print_;
  testsupport::ScopedHook<debug::Printer> printer_;
};

// Clears the proxy environment variables for one test and restores them after.
class ProxyEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      env_.Unset(name);
    }
  }
  void Set(const char* name, const char* value) { env_.Set(name, value); }

 private:
  testsupport::ScopedEnv env_;
};

}  // namespace vik::testing
