// Helpers of the store's tests: a temporary user folder, a logger that keeps its records, and
// the sqlite3 shell.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/log/core.h"
#include "base/log/logger.h"

namespace datatransfer::dao::testing {

// Runs `command` with /bin/sh and returns its standard output; fails the test on a non-zero
// exit.
inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "popen " << command;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;
  return out;
}

// '...' quoting for the shell.
inline std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Runs SQL through the sqlite3 shell on `file`; the output without its last line feed.
inline std::string Sqlite(const std::string& file, const std::string& sql) {
  std::string out = Shell("sqlite3 -batch " + Quoted(file) + " " + Quoted(sql) + " 2>&1");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A logger whose JSON records are kept in memory.
struct MemoryLog {
  std::shared_ptr<base::log::MemorySyncer> sink = std::make_shared<base::log::MemorySyncer>();
  base::log::LoggerPtr logger = base::log::NewCoreLogger(base::log::CoreLoggerOptions{
      .core = base::log::NewJSONCore(
          base::log::Level::Debug,
          base::log::EncoderConfig{.timeFormat = &base::log::FormatLocalRFC3339Nano}, sink)});

  // Records whose text holds `needle`.
  std::vector<std::string> Matching(const std::string& needle) const {
    std::vector<std::string> out;
    for (auto& line : sink->Lines()) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }
};

// A fresh folder per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dt-dao-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string Path(const std::string& rel) const { return (root_ / rel).string(); }

  std::filesystem::path root_;
  MemoryLog log_;
};

}  // namespace datatransfer::dao::testing
