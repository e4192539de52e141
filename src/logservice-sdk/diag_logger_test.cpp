/*
 * Builds diagnostics loggers through GenerateInnerLogger and logConfig and checks the exact text
 * they write. Records for standard output are caught by a helper around Log, and records for files
 * go through LogAt and are read back from a temporary directory. Each test pins one rule: bare
 * output, filter, unknown level text, file format, producer defaults.
 */
#include "logservice-sdk/diag_logger.h"

#include <gtest/gtest.h>

#include "support/files.h"

namespace logservicesdk {
namespace {

// gtest allows one standard output capture at a time, so calls must not be nested.
std::string captured(const DiagLoggerPtr& logger, std::vector<std::string> elements) {
  testing::internal::CaptureStdout();
  (void)logger->Log(std::move(elements));
  return testing::internal::GetCapturedStdout();
}

TEST(DiagLoggerTest, NoSettingsWritesEverythingBareToStandardOutput) {
  auto logger = GenerateInnerLogger("", "", "", "", "");
  EXPECT_EQ(captured(logger, {"level", "debug", "msg", "x y", "n", "1"}),
            "level=debug msg=\"x y\" n=1\n");
  // An odd number of elements leaves the last key without a value; it is still written, with
  // (MISSING) in its place.
  EXPECT_EQ(captured(logger, {"msg", "a", "dangling"}), "msg=a dangling=(MISSING)\n");
}

TEST(DiagLoggerTest, StdoutJSONWithLevelTimeAndCaller) {
  auto logger = GenerateInnerLogger("stdout", "true", "", "", "warn");
  EXPECT_EQ(captured(logger, {"level", "info", "msg", "dropped"}), "");
  std::string line = captured(logger, {"level", "warn", "msg", "kept"});
  EXPECT_TRUE(line.starts_with(R"({"level":"warn","time":")")) << line;
  // The default source_location is taken where Log is called, so the caller is the helper's line
  // in this file, not the test's.
  EXPECT_NE(line.find(R"("caller":"diag_logger_test.cpp:)"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(R"("msg":"kept"})"
                             "\n"))
      << line;
}

TEST(DiagLoggerTest, LevelTextsOutsideTheTableMeanInfo) {
  // Matching is case-sensitive: "DEBUG" falls back to info, which drops the debug record and keeps
  // the info one.
  for (const char* level : {"DEBUG", "trace", ""}) {
    auto logger = GenerateInnerLogger("stdout", "", "", "", level);
    EXPECT_EQ(captured(logger, {"level", "debug", "msg", "x"}), "") << level;
    EXPECT_NE(captured(logger, {"level", "info", "msg", "x"}), "") << level;
  }
}

TEST(DiagLoggerTest, AFileGetsTheReverseFormat) {
  testsupport::TempDir dir("diaglog");
  std::string path = dir.Path("sdk.log");
  auto kv = GenerateInnerLogger(path, "true", "0", "0", "debug");
  LogAt(kv, "debug", {"msg", "to file"});
  EXPECT_NE(testsupport::ReadFile(path).find("level=debug time="), std::string::npos);

  DiagLogSettings s;
  s.LogFileName = dir.Path("producer.log");
  auto json = logConfig(s);
  EXPECT_EQ(s.LogMaxSize, 10);
  EXPECT_EQ(s.LogMaxBackups, 10);
  LogAt(json, "info", {"msg", "m"});
  EXPECT_TRUE(testsupport::ReadFile(s.LogFileName).starts_with(R"({"level":"info")"));
}

TEST(DiagLoggerTest, TheProducersDefaultIsKeyValueOnStandardOutputFromInfo) {
  DiagLogSettings s;
  auto logger = logConfig(s);
  EXPECT_EQ(captured(logger, {"level", "debug", "msg", "x"}), "");
  EXPECT_TRUE(captured(logger, {"level", "info", "msg", "x"}).starts_with("level=info time="));
  // Holds while GlobalDebugLevel is 0; a test that raises it must restore it.
  EXPECT_FALSE(IsDebugLevelMatched(1));
}

}  // namespace
}  // namespace logservicesdk
