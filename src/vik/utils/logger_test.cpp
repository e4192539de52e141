/*
 * Drives the logger through a sink that keeps printed lines in memory, so that what was printed
 * can be compared with what LastLogMsg kept. The cases cover template filling, a closed logger, an
 * absent logger and the form of the UTC time.
 */
#include "vik/utils/logger.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

namespace vik::utils {
namespace {

// The LineLogger captures this, so a Sink must stay in place and outlive the Logger built on it;
// the tests declare the sink first.
struct Sink {
  std::vector<std::string> lines;
  LineLogger logger(std::string prefix = "") {
    return LineLogger{[this](std::string_view s) { lines.emplace_back(s); }, std::move(prefix)};
  }
};

TEST(InitLogMsg, SetsTheSeventeenPlaceholdersEmpty) {
  // Starts with a value in {code} to show that InitLogMsg overwrites what the record already
  // holds.
  LogMsg msg{{"{code}", "200"}};
  InitLogMsg(msg);
  ASSERT_EQ(loggerParam.size(), 17u);
  EXPECT_EQ(msg.size(), 17u);
  for (const auto& p : loggerParam) EXPECT_EQ(msg.at(p), "") << p;
}

TEST(PrintLog, FillsTemplateKeepsUnknownBracesAndRepeats) {
  Sink sink;
  Logger logger(sink.logger("[sdk] "), "{method} {code}|{res_body}|{unknown}|{code}|{{method}");
  LogMsg msg;
  InitLogMsg(msg);
  msg["{method}"] = "GET";
  msg["{code}"] = "404";
  PrintLog(&logger, msg, {});
  ASSERT_EQ(sink.lines.size(), 1u);
  // The last piece, {{method}, keeps its first brace and becomes {GET. The prefix is in the
  // printed line but not in LastLogMsg.
  EXPECT_EQ(sink.lines[0], "[sdk] GET 404||{unknown}|404|{GET");
  EXPECT_EQ(logger.LastLogMsg(), "GET 404||{unknown}|404|{GET");
}

TEST(PrintLog, ValuesHoldingPlaceholderTextAreNotExpandedAgain) {
  Sink sink;
  Logger logger(sink.logger(), "{target}");
  LogMsg msg;
  InitLogMsg(msg);
  msg["{target}"] = "/a{code}";
  msg["{code}"] = "200";
  PrintLog(&logger, msg, {});
  EXPECT_EQ(logger.LastLogMsg(), "/a{code}");
}

TEST(PrintLog, ErrorTimeAndClosedLogger) {
  Sink sink;
  Logger logger(sink.logger(), "{error}|{time}|{ts}|{channel}", /*isOpen=*/false);
  LogMsg msg;
  InitLogMsg(msg);
  PrintLog(&logger, msg, base::NewError("dial tcp: connection refused"));
  EXPECT_TRUE(sink.lines.empty()) << "a closed logger prints nothing";
  const std::string last = logger.LastLogMsg();
  EXPECT_TRUE(RE2::FullMatch(
      last,
      R"(dial tcp: connection refused\|\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\|\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\|)"))
      << last;
}

TEST(PrintLog, AbsentLoggerStillCompletesTheRecord) {
  LogMsg msg;
  InitLogMsg(msg);
  PrintLog(nullptr, msg, base::NewError("boom"));
  EXPECT_EQ(msg["{error}"], "boom");
  EXPECT_FALSE(msg["{time}"].empty());
  EXPECT_FALSE(msg["{ts}"].empty());
}

TEST(GetTimeInFormatISO8601, IsUtcWithZ) {
  std::time_t before = std::time(nullptr);
  std::string ts = getTimeInFormatISO8601();
  std::tm tm{};
  gmtime_r(&before, &tm);
  ASSERT_TRUE(RE2::FullMatch(ts, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")) << ts;
  // The clock can tick between the two reads, so the year is compared and not the seconds.
  EXPECT_EQ(ts.substr(0, 4), std::to_string(tm.tm_year + 1900));
}

}  // namespace
}  // namespace vik::utils
