// Test helper: clears the proxy environment variables for one test and restores them after.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace vik::testing {

// Keeps each variable's earlier text, or the fact that it was unset, in saved_, and TearDown plays
// that map back. Set needs no bookkeeping because it is meant for those same names. A derived
// fixture that overrides SetUp or TearDown has to call this one too.
class ProxyEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      // The text is copied before unsetenv, which may invalidate the pointer from getenv.
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) {
        setenv(name.c_str(), v->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  static void Set(const char* name, const char* value) { setenv(name, value, 1); }

 private:
  static constexpr const char* kNames[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "NO_PROXY",   "no_proxy"};
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vik::testing
