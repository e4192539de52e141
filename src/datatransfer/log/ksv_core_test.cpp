/*
 * Checks the text forms of fields and times, the pairs that reach a fake log service, the level
 * filter, and the exit on a fatal record. The delivery test writes through a core, closes it with
 * Sync so that everything pending has arrived, and then examines the request the fake received.
 * The fatal test runs the logger in a child process against a server that never answers, and the
 * parent judges the exit status and the log file left behind. Tests that format times set the zone
 * first.
 */
#include "datatransfer/log/ksv_core.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "datatransfer/log/file_logger.h"
#include "fakes/log_service/fake_log_service.h"
#include "support/hostile_server.h"
#include "support/wait.h"

namespace datatransfer::log {
namespace {

using namespace std::chrono_literals;
namespace bl = base::log;

TEST(FormatValueTest, FieldKinds) {
  struct Case {
    bl::Field field;
    std::string text;
  } cases[] = {
      {bl::Float64("f", 1e6), "1e+06"},
      {bl::Float64("f", 123456.5), "123456.5"},
      {bl::Float64("f", 0.0001), "0.0001"},
      {bl::Float64("f", 0.00001), "1e-05"},
      {bl::Float32("f", 0.1f), "0.1"},
      {bl::Duration("d", 1500ms), "1.5s"},
      {bl::Duration("d", 0ns), "0s"},
      {bl::Int64("i", -7), "-7"},
      {bl::Uint64("u", 18446744073709551615ull), "18446744073709551615"},
      {bl::Bool("b", true), "true"},
      {bl::String("s", "x y"), "x y"},
      {bl::NamedError("e", base::NewError("boom")), "boom"},
      {bl::Error(base::Error()), ""},
      {bl::Time("t", base::UnixTime{0, 5}), "1970-01-01T00:00:00Z"},
  };
  // Time fields are written in local time, so the zone is fixed before the first call. tzset makes
  // the C library take up the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  for (const auto& c : cases) EXPECT_EQ(formatValue(c.field), c.text) << c.text;
}

TEST(FormatRecordTimeTest, GoTimeText) {
  setenv("TZ", "UTC", 1);
  tzset();
  // Half a second is cut to ".5", and the steady reading keeps all nine digits.
  EXPECT_EQ(formatRecordTime(base::UnixTime{1'700'000'000, 500'000'000}, 12.000000001),
            "2023-11-14 22:13:20.5 +0000 UTC m=+12.000000001");
  EXPECT_EQ(formatRecordTime(base::UnixTime{1'700'000'000, 0}, 0),
            "2023-11-14 22:13:20 +0000 UTC m=+0.000000000");
}

// Each call succeeds with the same keys and an expiry one hour ahead, so nothing expires during a
// test.
GetCredential staticKeys() {
  return []() -> base::Result<logservicesdk::STSToken> {
    return logservicesdk::STSToken{"AK", "SK", "", std::chrono::system_clock::now() + 1h};
  };
}

// The caller text is fixed so that tests can compare it; the time is the real one, and tests check
// only its key.
bl::Entry entry(bl::Level level, std::string_view message) {
  bl::Entry e;
  e.level = level;
  e.time = base::FromSysTime(std::chrono::system_clock::now());
  e.caller = "log/x.cpp:12";
  e.message = message;
  return e;
}

// Copies keys and values in the order sent, so a test can check the order as well as the content.
std::vector<std::pair<std::string, std::string>> pairs(const logservicesdk::Log& l) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : l.Contents) out.emplace_back(c.GetKey(), c.GetValue());
  return out;
}

TEST(KsvCoreTest, RecordsBecomePairsInOrderOnceThereIsAProducer) {
  fakes::log_service::FakeLogService fake;
  auto core = std::make_shared<KsvCore>("info");
  const bl::Field fields[] = {bl::Int64("a", 1), bl::String("b", "x"), bl::Error(base::Error())};
  // A core without a producer reports success, so only the count of accepted records below shows
  // that "Before" was lost.
  ASSERT_FALSE(core->Write(entry(bl::Level::Info, "Before"), fields));  // dropped: no producer

  core->InitProducer(KsvConfig{fake.endpoint(), "proj", "app", "", "", staticKeys()});
  core->SetUserId("u1");
  ASSERT_FALSE(core->Write(entry(bl::Level::Info, "After"), fields));
  // Made after the producer was set, and it sends through the same one because With shares it.
  auto derived = core->With(std::vector<bl::Field>{bl::String("k", "v")});
  ASSERT_FALSE(derived->Write(entry(bl::Level::Warn, "Derived"), fields));
  // Waits until the pending records are sent. Without it the counts below would depend on the
  // producer's linger time.
  ASSERT_FALSE(core->Sync());

  ASSERT_EQ(fake.AcceptedRecords(), 2u);
  auto reqs = fake.Requests();
  // Both records have the same project, store, topic and source and were written close together,
  // so they travel in one request.
  ASSERT_EQ(reqs.size(), 1u);
  const auto& g = *reqs[0].group;
  // Topic and source belong to the whole group and are not repeated as pairs in its records.
  EXPECT_EQ(g.GetTopic(), HostName());
  EXPECT_EQ(g.GetSource(), LocalIP());
  auto first = pairs(g.Logs[0]);
  // The user id, four standard pairs and three fields. The field made from an empty error counts
  // too: it arrives with an empty key and an empty value.
  ASSERT_EQ(first.size(), 8u);
  std::vector<std::string> keys;
  for (auto& [k, v] : first) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"UserId", "Level", "Timestamp", "Caller", "Message",
                                            "a", "b", ""}));
  EXPECT_EQ(first[0].second, "u1");
  EXPECT_EQ(first[1].second, "info");
  EXPECT_EQ(first[3].second, "log/x.cpp:12");
  EXPECT_EQ(first[4].second, "After");
  EXPECT_EQ(first[5].second, "1");
  EXPECT_EQ(first[6].second, "x");
  EXPECT_EQ(first[7].second, "");
  // A core made by With adds its fields after the call's and carries no user id.
  auto second = pairs(g.Logs[1]);
  EXPECT_EQ(second.front().first, "Level");
  EXPECT_EQ(second.front().second, "warn");
  EXPECT_EQ(second.back(), (std::pair<std::string, std::string>{"k", "v"}));
}

// A fatal record (the keep-alive timeout) is in the local file and the process has ended with
// status 1 at once, whatever the log service does: the producer is neither waited for nor
// closed.
TEST(KsvLoggerDeathTest, AFatalRecordEndsTheProcessAtOnceWhateverTheLogServiceDoes) {
  // In this style the child starts the test program afresh, so it does not inherit threads halfway
  // through their work.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child of a thread-safe death test runs the test again from its start: it takes the
  // folder that its parent made from the environment.
  constexpr const char* kDirVar = "DT_FATAL_TEST_DIR";
  std::string dir;
  if (const char* given = std::getenv(kDirVar)) {
    dir = given;
  } else {
    char tmpl[] = "/tmp/dt-fatal-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a literal.
    dir = ::mkdtemp(tmpl);
    ::setenv(kDirVar, dir.c_str(), 1);
  }
  constexpr size_t kMiB = 1'048'576;
  struct Case {
    const char* name;
    int fillers;          // records of 1 MiB sent before the fatal one
    size_t fatalPadding;  // bytes of a field of the fatal record
  };
  const Case cases[] = {
      {"a send in flight to a service that never answers", 1, 0},
      // 98 MiB pending of the producer's 100: the fatal record does not fit.
      {"a producer too full to take the fatal record", 98, 3 * kMiB},
  };
  // The child goes through the same loop and counts the same way, so parent and child agree on the
  // file name of each case.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = dir + "/case" + std::to_string(n++);
    // The block runs only in the child. Exit status 1 is the fatal logger's own; 4 means that no
    // request ever reached the server, and the alarm would end the child by a signal, so neither
    // can pass for success.
    EXPECT_EXIT(
        {
          testsupport::HostileServer stalled;
          std::atomic<int> taken{0};
          stalled.OnAnyOtherPath([&](testsupport::HostileConn& conn) {
            // Counted before the stall, so the wait further down knows that a send is really
            // hanging. The handler and the waiting code run on different threads, hence the
            // atomic.
            ++taken;
            conn.Stall();
          });
          stalled.Start();
          auto logger = NewKsvLogger(NewDefaultCore("debug", base, 1000, 1, 1), "debug");
          logger.core->InitProducer(
              KsvConfig{stalled.Url(""), "proj", "app", "", "", staticKeys()});
          const bl::Field filler[] = {bl::String("pad", std::string(kMiB, 'x'))};
          for (int i = 0; i < c.fillers; ++i) {
            (void)logger.core->Write(entry(bl::Level::Info, "Filler"), filler);
          }
          if (!testsupport::Eventually([&] { return taken > 0; })) std::_Exit(4);
          // Still here ten seconds after the fatal record: it did not end the process at once.
          ::alarm(10);
          logger.logger->Fatalf("KeepAliveTimeout",
                                {bl::String("pad", std::string(c.fatalPadding, 'y'))});
        },
        ::testing::ExitedWithCode(1), "");
    // Read by the parent after the child is gone, so the record must have reached the file before
    // the exit.
    std::ifstream in(base + ".log");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find(R"("Level":"FATAL")"), std::string::npos);
    EXPECT_NE(text.str().find(R"("Message":"KeepAliveTimeout")"), std::string::npos);
  }
  ::unsetenv(kDirVar);
  std::filesystem::remove_all(dir);
}

// A record passes when its level is at least that of the core, so "error" holds back Warn.
TEST(KsvCoreTest, LevelFilterFromTheLevelName) {
  EXPECT_FALSE(KsvCore("").Enabled(bl::Level::Debug));
  EXPECT_TRUE(KsvCore("").Enabled(bl::Level::Info));
  EXPECT_TRUE(KsvCore("debug").Enabled(bl::Level::Debug));
  EXPECT_FALSE(KsvCore("error").Enabled(bl::Level::Warn));
}

}  // namespace
}  // namespace datatransfer::log
