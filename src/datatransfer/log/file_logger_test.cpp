/*
 * Runs the rotating file, the JSON file logger and two name helpers against real files in a
 * temporary folder. The fixture's fake clock stands still until a test advances it, so backup
 * names and age limits can be compared exactly. Records go in through RotatingFile::Write or
 * through a logger, and the tests then read back names, sizes, modes and content. Backups are
 * cleaned up apart from the write itself, so after writes that may rotate a test calls
 * WaitCleanupsDone before it lists the folder.
 */
#include "datatransfer/log/file_logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "datatransfer/log/rotating_file.h"
#include "support/files.h"
#include "support/process.h"

namespace datatransfer::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture object for each test, so no test sees another's files or
// advanced clock.
class LogDirTest : public testing::Test {
 protected:
  // The log folder does not exist yet: the logger makes it.
  void SetUp() override { dir_ = tmp_.path() / "logs"; }

  // Returns a set, so comparisons do not depend on directory order and an unexpected extra file
  // fails them too. The folder must exist, or directory_iterator throws.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  testsupport::TempDir tmp_{"dt-logs"};
  fs::path dir_;
  base::FakeClock clock_;  // 2023-11-14T22:13:20Z
};

TEST_F(LogDirTest, RotationKeepsExactlyOneBackupAndRefusesOverLongRecords) {
  // Neither dir_ nor the "logs" folder inside it exists here; the first write has to make both
  // levels.
  RotatingFile file({(dir_ / "logs" / "datatransfer.log").string(), kMegabyte, 1, 1, &clock_});
  // 131,071 letters and a newline make 131,072 bytes, so eight of these are exactly 1,048,576, the
  // size limit.
  const std::string line = std::string(128 * 1024 - 1, 'a') + "\n";
  // A base::Error tests true when it holds a failure, so ASSERT_FALSE on a write means that it
  // succeeded.
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(file.Write(line));  // exactly the limit
  ASSERT_TRUE(file.WaitCleanupsDone(10s));
  EXPECT_EQ(fs::file_size(dir_ / "logs" / "datatransfer.log"), 1'048'576u);
  EXPECT_EQ(testsupport::ModeOf(dir_ / "logs"), 0700u);
  EXPECT_EQ(testsupport::ModeOf(dir_ / "logs" / "datatransfer.log"), 0600u);

  // Longer than the limit: refused, the file is not rotated for it.
  base::Error err = file.Write(std::string(2 * kMegabyte, 'x'));
  EXPECT_EQ(err.Text(), "write length 2097152 exceeds maximum file size 1048576");
  // From here on names() has to list the inner folder, where the log file really is.
  dir_ /= "logs";
  EXPECT_EQ(names(), (std::set<std::string>{"datatransfer.log"}));

  // The next record would cross the limit: the old content goes to one backup.
  ASSERT_FALSE(file.Write("second\n"));
  ASSERT_TRUE(file.WaitCleanupsDone(10s));
  EXPECT_EQ(names(), (std::set<std::string>{"datatransfer.log",
                                            "datatransfer-2023-11-14T22-13-20.000.log"}));
  EXPECT_EQ(fs::file_size(dir_ / "datatransfer-2023-11-14T22-13-20.000.log"), 1'048'576u);
  EXPECT_EQ(testsupport::ReadFile(dir_ / "datatransfer.log"), "second\n");
  EXPECT_EQ(testsupport::ModeOf(dir_ / "datatransfer.log"), 0600u);

  // A second rotation replaces the backup.
  clock_.Advance(61'250ms);
  // The file already holds the 7 bytes of "second\n". Seven lines bring it to 917,511 bytes; the
  // eighth would make 1,048,583, so it starts a new file. The backup therefore begins with
  // "second\n" and the current file holds a single line. The stamp is 22:13:20 plus 61.25 seconds,
  // which is 22:14:21.250.
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(file.Write(line));  // the 8th crosses
  ASSERT_TRUE(file.WaitCleanupsDone(10s));
  EXPECT_EQ(names(), (std::set<std::string>{"datatransfer.log",
                                            "datatransfer-2023-11-14T22-14-21.250.log"}));
  EXPECT_EQ(testsupport::ReadFile(dir_ / "datatransfer-2023-11-14T22-14-21.250.log").substr(0, 7),
            "second\n");
  EXPECT_EQ(testsupport::ReadFile(dir_ / "datatransfer.log"), line);
}

TEST_F(LogDirTest, FirstOpenAppendsOrRotatesAndDropsBackupsOlderThanADay) {
  fs::create_directories(dir_);
  auto touch = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name) << content;
  };
  touch("datatransfer.log", "old\n");
  // The clock reads 22:13:20.000 on the 14th, so this stamp is past one day by a single
  // millisecond.
  touch("datatransfer-2023-11-13T22-13-19.999.log", "");   // just over a day old
  // The underscore before the dash makes the prefix differ from "datatransfer-", so this file has
  // to stay although its stamp is far older than a day.
  touch("datatransfer_-2023-11-01T00-00-00.000.log", "");  // another logger's backup
  // The prefix fits but the rest is no time stamp, so the cleanup must leave it alone.
  touch("datatransfer-notatime.log", "");
  {
    RotatingFile file({(dir_ / "datatransfer.log").string(), kMegabyte, 1, 1, &clock_});
    ASSERT_FALSE(file.Write("new\n"));
    ASSERT_TRUE(file.WaitCleanupsDone(10s));
  }
  EXPECT_EQ(testsupport::ReadFile(dir_ / "datatransfer.log"), "old\nnew\n");
  EXPECT_EQ(names(),
            (std::set<std::string>{"datatransfer.log", "datatransfer_-2023-11-01T00-00-00.000.log",
                                   "datatransfer-notatime.log"}));

  // Beyond the one backup kept, older ones go whatever their age.
  touch("datatransfer-2023-11-13T22-13-20.000.log", "");
  // This newer backup and the one above are both within the day limit, so only the count of
  // backups can remove them once the rotation below adds a third.
  touch("datatransfer-2023-11-14T10-00-00.000.log", "");
  // 1,048,574 bytes are already there, and the three bytes of "xx\n" would make 1,048,577, one
  // more than the limit.
  touch("datatransfer.log", std::string(kMegabyte - 2, 'z'));
  {
    RotatingFile file({(dir_ / "datatransfer.log").string(), kMegabyte, 1, 1, &clock_});
    ASSERT_FALSE(file.Write("xx\n"));  // would reach the limit: rotated before the first write
    ASSERT_TRUE(file.WaitCleanupsDone(10s));
    // The new file has room, so this record joins "xx" without another rotation.
    ASSERT_FALSE(file.Write("yy\n"));
  }
  const auto left = names();
  EXPECT_TRUE(left.contains("datatransfer-2023-11-14T22-13-20.000.log"));
  EXPECT_FALSE(left.contains("datatransfer-2023-11-13T22-13-20.000.log"));
  EXPECT_EQ(testsupport::ReadFile(dir_ / "datatransfer.log"), "xx\nyy\n");
}

TEST_F(LogDirTest, FileLoggerWritesJSONLinesThatPythonReads) {
  const std::string base = (dir_ / "datatransfer").string();
  auto logger = NewFileLogger(NewDefaultCore("debug", base, 1, 1, 1, &clock_), &clock_);
  std::vector<base::log::Field> carried = {base::log::String("TraceTag", "t1")};
  // Fields stored in the context under kContextLogKey are added to each record of a logger taken
  // with WithContext, ahead of the call's own fields.
  auto ctx =
      base::Context::WithValue(base::Context::Background(), std::string(kContextLogKey), carried);
  logger->WithContext(ctx)->Infof("CreateUploadTask",
                                  {base::log::String("TaskID", "ab"), base::log::Any("Size", 5)});
  logger->Debugv("UploadFailed", "error", base::NewError("quota"), "Took", 1500ms);
  EXPECT_EQ(logger->Flush(), base::Error());
  // A context without carried fields gives back the very same logger, not a copy.
  EXPECT_EQ(logger->WithContext(base::Context::Background()), logger);

  // A foreign parser checks that each line is valid JSON and that its time is ISO text. The time
  // is then deleted because it is checked only for its form. Python keeps the key order, so the
  // order of the fields can still be compared, but json.dumps puts a space after colons and
  // commas.
  const std::string cmd =
      "python3 -c 'import json,sys,datetime\n"
      "for line in open(sys.argv[1]):\n"
      "    o = json.loads(line)\n"
      "    datetime.datetime.fromisoformat(o[\"Timestamp\"])\n"
      "    del o[\"Timestamp\"]\n"
      "    print(json.dumps(o))' " +
      testsupport::ShellQuote(base + ".log");
  const std::string out = testsupport::Shell(cmd);
  std::istringstream lines(out);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_TRUE(first.starts_with(R"({"Level": "INFO", "Caller": "log/file_logger_test.cpp:)"))
      << first;
  EXPECT_TRUE(first.ends_with(
      R"("Message": "CreateUploadTask", "TraceTag": "t1", "TaskID": "ab", "Size": 5})"))
      << first;
  // A duration is written as a whole number of nanoseconds: 1500 ms becomes 1500000000. An error
  // is written as its text.
  EXPECT_TRUE(
      second.ends_with(R"("Message": "UploadFailed", "error": "quota", "Took": 1500000000})"))
      << second;
}

TEST_F(LogDirTest, OverLongRecordThroughALoggerIsReportedAndLost) {
  const std::string base = (dir_ / "datatransfer_").string();
  auto logger = NewFileLogger(NewDefaultCore("info", base, 1, 1, 1, &clock_));
  // The logger has no return value to carry a failed write, so the report is caught on stderr.
  // Capture ends before the first check, which keeps test output out of it.
  testing::internal::CaptureStderr();
  logger->Infof("Huge", {base::log::String("blob", std::string(2 * kMegabyte, 'b'))});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" write error: write length "), std::string::npos) << err.substr(0, 200);
  // The refused record does not even create the file; the size is checked before the file is
  // opened.
  EXPECT_FALSE(fs::exists(base + ".log"));
  logger->Debugf("BelowInfo");
  logger->Infof("Small");
  // Read without a flush, so a record must be in the file when the logging call returns. This is
  // the raw text, which has no space after the colon.
  EXPECT_NE(testsupport::ReadFile(base + ".log").find("\"Message\":\"Small\""), std::string::npos);
  EXPECT_EQ(testsupport::ReadFile(base + ".log").find("BelowInfo"), std::string::npos);
}

TEST(LevelNameTest, OnlyTheListedSpellingsChooseALevel) {
  using base::log::Level;
  const std::pair<const char*, Level> cases[] = {
      {"debug", Level::Debug},   {"DEBUG", Level::Debug},   {"warn", Level::Warn},
      {"WARN", Level::Warn},     {"error", Level::Error},   {"ERROR", Level::Error},
      {"dpanic", Level::DPanic}, {"DPANIC", Level::DPanic}, {"panic", Level::Panic},
      {"PANIC", Level::Panic},   {"fatal", Level::Fatal},   {"FATAL", Level::Fatal},
      {"info", Level::Info},     {"INFO", Level::Info},     {"Info", Level::Info},
      {"Debug", Level::Info},    {"verbose", Level::Info},  {"", Level::Info},
  };
  // Matching is by exact spelling, all lower or all upper case. "Debug" is neither and falls back
  // to Info, as does an unknown word such as "verbose".
  for (const auto& [name, level] : cases) EXPECT_EQ(ParseLevelName(name), level) << name;
}

TEST(BackupNameTest, StampsTheRotationTimeInUTCWithMilliseconds) {
  // Nanoseconds are cut, not rounded: 123,999,999 gives .123. The stamp goes between the stem and
  // the extension, and the folder part is kept.
  EXPECT_EQ(BackupName("/var/log/datatransfer.log", {1'661'946'135, 123'999'999}),
            "/var/log/datatransfer-2022-08-31T11-42-15.123.log");
  EXPECT_EQ(BackupName("datatransfer_.log", {0, 0}), "datatransfer_-1970-01-01T00-00-00.000.log");
}

}  // namespace
}  // namespace datatransfer::log
