/*
 * Checks which settings enable a printer and what an enabled one prints. Both hooks are replaced,
 * so the setting comes from a member and lines land in a list, without touching the environment or
 * standard output.
 */
#include "debug/debug.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scoped.h"

namespace debug {
namespace {

// Swaps the two hooks for the test's own and puts the previous ones back.
class DebugHooks : public ::testing::Test {
 protected:
  std::string setting_;
  std::vector<std::string> lines_;

 private:
  // The hooks capture `this` and use the two members above. Being declared later, they are
  // destroyed first, so the old hooks are back before those members go.
  testsupport::ScopedHook<std::function<std::string()>> env_{hookGetEnv,
                                                             [this] { return setting_; }};
  testsupport::ScopedHook<std::function<void(std::string_view)>> print_{
      hookPrint, [this](std::string_view s) { lines_.emplace_back(s); }};
};

TEST_F(DebugHooks, EnabledOnlyWhenOnePartEqualsTheFlag) {
  struct Case {
    std::string setting;
    bool enabled;
  };
  const Case cases[] = {
      {"", false},         {"vik", true},     {"VIK", false},    {" vik", false},
      {"vik ", false},     {"sdk,vik", true}, {"vik,sdk", true}, {"a,,vik,b", true},
      {"sdk, vik", false}, {"vikx", false},   {"vi", false},     {",", false},
  };
  for (const auto& c : cases) {
    setting_ = c.setting;
    EXPECT_EQ(Init("vik").Enabled(), c.enabled) << "DEBUG=\"" << c.setting << "\"";
  }
}

TEST_F(DebugHooks, EnabledPrinterFormatsOneLinePerCall) {
  setting_ = "vik";
  Printer p = Init("vik");
  p("> {} {}", "GET", "http://h/a");
  p("< HTTP/1.1 {}", 200);
  // No line ends here: adding them is the job of the default print hook, which is replaced.
  EXPECT_EQ(lines_, (std::vector<std::string>{"> GET http://h/a", "< HTTP/1.1 200"}));
}

TEST_F(DebugHooks, SettingIsReadOnceWhenThePrinterIsMade) {
  setting_ = "";
  Printer off = Init("vik");
  setting_ = "vik";
  // Still silent although the setting now names "vik".
  off("never {}", 1);
  EXPECT_TRUE(lines_.empty());

  Printer on = Init("vik");
  setting_ = "";
  on("still {}", 2);
  EXPECT_EQ(lines_, (std::vector<std::string>{"still 2"}));
}

}  // namespace
}  // namespace debug
