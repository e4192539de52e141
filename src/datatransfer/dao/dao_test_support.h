// Helpers of the store's tests: a temporary user folder, a logger that keeps its records, and
// the sqlite3 shell.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/log/core.h"
#include "base/log/logger.h"
#include "support/files.h"
#include "support/process.h"

namespace datatransfer::dao::testing {

// Runs SQL through the sqlite3 shell on `file`; the output without its last line feed.
inline std::string Sqlite(const std::string& file, const std::string& sql) {
  std::string out = testsupport::Shell("sqlite3 -batch " + testsupport::ShellQuote(file) + " " +
                                       testsupport::ShellQuote(sql) + " 2>&1");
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
  std::string Path(const std::string& rel) const { return tmp_.Path(rel); }

  testsupport::TempDir tmp_{"dt-dao"};
  MemoryLog log_;
};

}  // namespace datatransfer::dao::testing
