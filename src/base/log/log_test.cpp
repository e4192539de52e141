/*
 * Tests the path of a record from its fields to the finished JSON line, and what loggers do around
 * it. The encoder is checked byte by byte and again by a Python reader; the logger tests write
 * into memory through Capture, which cuts out the varying time so that lines can be compared
 * exactly. Tests of fatal records run in a child process, and the one that reads its record back
 * uses a file, as the child's memory is lost to the parent. Several tests work out expected
 * callers from __LINE__, so their logging calls must stay on consecutive lines.
 */
#include "base/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/log/logkey/logkey.h"
#include "support/files.h"
#include "support/process.h"

namespace base::log {

// A record of the caller's own, logged by its structure.
struct Part {
  int number;
  std::string etag;
};
// The number is set first, yet the "own record" case expects ETag ahead of PartNumber: the members
// of an object come out sorted by key.
json::Value ToLogValue(const Part& p) {
  json::Object o;
  o["PartNumber"] = p.number;
  o["ETag"] = p.etag;
  return json::Value(std::move(o));
}

namespace {

// Gives the formatter the one-argument form that timeFormat takes, leaving its offset at the
// default, which the expected lines show as "Z".
std::string utcTime(UnixTime t) { return FormatRFC3339Nano(t); }

EncoderConfig utcConfig() {
  EncoderConfig c;
  c.timeFormat = &utcTime;
  return c;
}

// Runs python3 over `lines` (one JSON object each) and returns its output: per line, the keys
// in their order, then the value under `key` re-encoded by Python.
std::string pythonRead(const std::vector<std::string>& lines, const std::string& key) {
  testsupport::TempDir tmp("log-read");
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  const std::string path = tmp.Write("lines.jsonl", all);
  // The script stands in single quotes for the shell, so its Python text must use double quotes
  // only. The path arrives as argv[1] and the key as argv[2]; a key missing from the object prints
  // as null.
  const std::string cmd =
      "python3 -c 'import json,sys\n"
      "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
      "    o = json.loads(line)\n"
      "    print(\",\".join(o.keys()), json.dumps(o.get(sys.argv[2]), ensure_ascii=False))' " +
      testsupport::ShellQuote(path) + " " + testsupport::ShellQuote(key);
  return testsupport::Shell(cmd);
}

// One field with its expected forms. An empty `json` says that the field leaves nothing in the
// line, not even a comma, and `python` is then "null" because the lookup finds no key.
struct GoldenCase {
  const char* name;
  Field field;
  const char* json;    // the field's bytes in the line
  const char* python;  // the value as Python reads it back, re-encoded
};

// Builds one line per case, compares its bytes, then hands all lines to Python in a single run and
// compares the answers in the same order.
TEST(JSONLineTest, FieldKindsAreEncodedAsTheLogFilesExpect) {
  const UnixTime t{1'661'946'135, 123'000'000};  // 2022-08-31T11:42:15.123Z
  json::Object nested;
  nested["b"] = json::Value(json::Array{1, "x", nullptr});
  nested["a"] = 1.5;
  // The numbers probe the limits of the encoding. The largest uint64 must not pass through a
  // signed type, and 0.1f must print as 0.1 rather than as its longer double value. Large and
  // small floats are written without an exponent, so Python reads 1e21 back as an integer but
  // shows 0.0000001 as 1e-07. NaN has no JSON number and becomes a text.
  const std::vector<GoldenCase> cases = {
      {"text", String("k", "plain"), R"("k":"plain")", R"("plain")"},
      {"escapes", String("k", "q\"b\\n\n\t\x01<>&é"), R"("k":"q\"b\\n\n\t\u0001<>&é")",
       R"("q\"b\\n\n\t\u0001<>&é")"},
      {"invalid utf8", String("k", "a\xff"), R"("k":"a\ufffd")", R"("a�")"},
      {"int", Int64("k", -42), R"("k":-42)", "-42"},
      {"uint64 max", Any("k", std::numeric_limits<uint64_t>::max()), R"("k":18446744073709551615)",
       "18446744073709551615"},
      {"uint32", Uint32("Code", 7), R"("Code":7)", "7"},
      {"bool", Bool("k", true), R"("k":true)", "true"},
      {"float", Any("k", 0.1), R"("k":0.1)", "0.1"},
      {"float large", Any("k", 1e21), R"("k":1000000000000000000000)", "1000000000000000000000"},
      {"float small", Any("k", 1e-7), R"("k":0.0000001)", "1e-07"},
      {"float32", Any("k", 0.1f), R"("k":0.1)", "0.1"},
      {"nan", Any("k", std::numeric_limits<double>::quiet_NaN()), R"("k":"NaN")", R"("NaN")"},
      {"duration", Any("k", std::chrono::milliseconds(1500)), R"("k":1500000000)", "1500000000"},
      {"time", Any("k", UnixTime{1'661'946'135, 0}), R"("k":"2022-08-31T11:42:15Z")",
       R"("2022-08-31T11:42:15Z")"},
      {"error", Error(base::NewError("boom: \"x\"")), R"("error":"boom: \"x\"")",
       R"("boom: \"x\"")"},
      {"named error", NamedError("cause", base::NewError("e")), R"("cause":"e")", R"("e")"},
      {"absent error", Error(base::Error()), "", "null"},
      {"bytes", Any("k", std::vector<uint8_t>{'h', 'i'}), R"("k":"hi")", R"("hi")"},
      {"nested", Structured("k", json::Value(std::move(nested))),
       R"("k":{"a":1.5,"b":[1,"x",null]})", R"({"a": 1.5, "b": [1, "x", null]})"},
      {"own record", Any("k", Part{3, "<e>"}), R"("k":{"ETag":"<e>","PartNumber":3})",
       R"({"ETag": "<e>", "PartNumber": 3})"},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    Entry e;
    e.level = Level::Info;
    e.time = t;
    e.caller = "log/x.cpp:7";
    e.message = "Event";
    const Field fields[] = {c.field};
    std::string line = EncodeJSONLine(utcConfig(), e, "", fields);
    std::string expected =
        R"({"Level":"INFO","Timestamp":"2022-08-31T11:42:15.123Z","Caller":"log/x.cpp:7","Message":"Event")";
    if (*c.json) expected += std::string(",") + c.json;
    expected += "}\n";
    EXPECT_EQ(line, expected) << c.name;
    // pythonRead adds its own newline; keeping this one would leave blank lines in the file, which
    // json.loads rejects.
    line.pop_back();
    lines.push_back(line);
  }
  // Python reads every line back, with the record keys first and the field's value intact.
  std::istringstream py(pythonRead(lines, "k"));
  for (const auto& c : cases) {
    std::string got;
    std::getline(py, got);
    std::string keys = "Level,Timestamp,Caller,Message";
    if (*c.json) keys += "," + c.field.key;
    // Python was asked for "k" only. Cases with another key, such as "Code" or "cause", print null
    // there, so for them just the list of keys is compared.
    if (c.field.key == "k" || !*c.json) {
      EXPECT_EQ(got, keys + " " + c.python) << c.name;
    } else {
      EXPECT_EQ(got.substr(0, keys.size()), keys) << c.name;
    }
  }
}

// Checks both time forms at several offsets. The standard-output form has exactly six fraction
// digits and cuts the rest, so 123456789 ns gives .123456; the file form drops trailing zeros, so
// 120000000 ns gives .12. The offset moves the clock time in both: 19800 seconds are 5:30 hours,
// which turns 11:42:15 into 17:12:15.
TEST(JSONLineTest, TimestampForms) {
  struct Case {
    UnixTime t;
    int offset;
    const char* stdoutForm;
    const char* fileForm;
  };
  const Case cases[] = {
      {{1'661'946'135, 0}, 0, "2022-08-31T11:42:15.000000+0800", "2022-08-31T11:42:15Z"},
      {{1'661'946'135, 123'456'789},
       0,
       "2022-08-31T11:42:15.123456+0800",
       "2022-08-31T11:42:15.123456789Z"},
      {{1'661'946'135, 120'000'000},
       19800,
       "2022-08-31T17:12:15.120000+0800",
       "2022-08-31T17:12:15.12+05:30"},
      {{1'661'946'135, 5'000},
       -28800,
       "2022-08-31T03:42:15.000005+0800",
       "2022-08-31T03:42:15.000005-08:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatStdoutTimestampAt(c.t, c.offset), c.stdoutForm);
    EXPECT_EQ(FormatRFC3339Nano(c.t, c.offset), c.fileForm);
  }
  // The local forms use the machine's offset; the standard-output form always ends "+0800".
  const UnixTime now{1'700'000'000, 1'000};
  EXPECT_EQ(FormatLocalRFC3339Nano(now), FormatRFC3339Nano(now, LocalUTCOffset(now)));
  // Only the end is compared, since the date and hour depend on the machine's zone; 1000 ns are
  // one microsecond.
  EXPECT_TRUE(FormatStdoutTimestamp(now).ends_with(".000001+0800"));
}

// The level is left at its default, which encodes as INFO, and the empty caller leaves its key
// out. The carried text is placed into the line as it is, so it has to bring its own leading
// comma.
TEST(JSONLineTest, NamedLoggerAndStackKeysAreWrittenOnlyWhenPresent) {
  Entry e;
  e.time = {0, 0};
  e.message = "M";
  e.name = "n";
  e.stack = "s";
  EXPECT_EQ(
      EncodeJSONLine(utcConfig(), e, ",\"c\":1", {}),
      R"({"Level":"INFO","Timestamp":"1970-01-01T00:00:00Z","Logger":"n","Message":"M","c":1,"StackTrace":"s"})"
      "\n");
}

// Numbers its answers, so the "provided" value in a line tells which request produced it, and
// `calls` shows requests made for records that were dropped.
class CountingProvider : public FieldProvider {
 public:
  std::vector<Field> GetLogFields() const override {
    ++calls;
    return {Int64("provided", calls)};
  }
  // Mutable because GetLogFields is const; the count has no lock, which suffices for tests that
  // log from one thread.
  mutable int calls = 0;
};

// A logger over an in-memory output, with the context reader of the standard-output logger. `out`
// is shared with the core, so a test can read lines or set a failure after the logger is made.
struct Capture {
  std::shared_ptr<MemorySyncer> out = std::make_shared<MemorySyncer>();
  LoggerPtr logger;
  explicit Capture(Level level = Level::Debug) {
    CoreLoggerOptions o;
    o.core = NewJSONCore(level, utcConfig(), out);
    o.readContext = &ReadIncomingMetadata;
    logger = NewCoreLogger(o);
  }
  // Each line with its "Timestamp" member cut out, for exact comparison.
  std::vector<std::string> lines() const {
    std::vector<std::string> out_;
    for (std::string l : out->Lines()) {
      const size_t at = l.find(",\"Timestamp\":\"");
      // The searched text is 14 characters long, so at + 14 is the first character of the time.
      // The next quote closes the value, and the + 1 removes that quote too.
      if (at != std::string::npos) l.erase(at, l.find('"', at + 14) + 1 - at);
      out_.push_back(l);
    }
    return out_;
  }
};

// Compares pointers, not contents: the very same object must come back. The background context
// carries no metadata, so its reading is empty and ends in the same shortcut as With without
// fields.
TEST(LoggerTest, DerivingWithNothingGivesTheSameLogger) {
  Capture c;
  EXPECT_EQ(c.logger->With({}), c.logger);
  EXPECT_EQ(c.logger->Withv(), c.logger);
  EXPECT_EQ(c.logger->WithFieldProvider({}), c.logger);
  EXPECT_EQ(c.logger->WithContext(nullptr), c.logger);
  EXPECT_EQ(c.logger->WithContext(base::Context::Background()), c.logger);
  EXPECT_NE(c.logger->With({String("a", "b")}), c.logger);
}

// "b" is added after the provider and still comes out before "provided", because carried fields
// live in the core while providers are asked per record. The provider answers 1 and then 2, and
// the origin logger has neither.
TEST(LoggerTest, FieldOrderIsCarriedThenProvidedThenCall) {
  Capture c;
  auto provider = std::make_shared<CountingProvider>();
  auto derived = c.logger->With({String("a", "1")})->WithFieldProvider({provider})->Withv("b", 2);
  // The next three logging calls are expected at this number, plus one and plus two, so no line
  // may be put between them.
  const int line = __LINE__ + 1;
  derived->Infof("Event %d", {String("c", "3")});
  derived->Debugv("Event", "d", 4);
  c.logger->Infof("Origin");  // deriving never changed the origin
  const std::string caller = "log/log_test.cpp:" + std::to_string(line);
  EXPECT_EQ(c.lines(),
            (std::vector<std::string>{
                R"({"Level":"INFO","Caller":")" + caller +
                    R"(","Message":"Event %d","a":"1","b":2,"provided":1,"c":"3"})",
                R"({"Level":"DEBUG","Caller":"log/log_test.cpp:)" + std::to_string(line + 1) +
                    R"(","Message":"Event","a":"1","b":2,"provided":2,"d":4})",
                R"({"Level":"INFO","Caller":"log/log_test.cpp:)" + std::to_string(line + 2) +
                    R"(","Message":"Origin"})"}));
}

// Each of the two calls gives two lines, the report and then the record, hence four. In the second
// call the pairs at positions 0 and 4 have numbers as keys and are dropped, while "k" and the
// ready-made field survive.
TEST(LoggerTest, LooseArgumentsThatAreNotPairsAreReportedFirst) {
  Capture c;
  c.logger->Debugv("Odd", "a", 1, "b");
  c.logger->Infov("BadKeys", 7, "x", "k", "v", 8, true, String("f", "ready"));
  const auto lines = c.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find(R"("Level":"ERROR")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("Message":"Ignored key without a value.","ignored":"b"})"),
            std::string::npos);
  EXPECT_NE(lines[1].find(R"("Message":"Odd","a":1})"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("Message":"Ignored key-value pairs with non-string keys.",)"
                          R"("invalid":[{"key":7,"position":0,"value":"x"},)"
                          R"({"key":8,"position":4,"value":true}]})"),
            std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find(R"("Message":"BadKeys","k":"v","f":"ready"})"), std::string::npos);
}

// A report has level error and would pass this warn filter, so its absence proves that the loose
// arguments of the dropped record were never examined.
TEST(LoggerTest, LevelFilterDropsBeforeAnyWork) {
  Capture c(Level::Warn);
  auto provider = std::make_shared<CountingProvider>();
  auto l = c.logger->WithFieldProvider({provider});
  l->Infov("Dropped", "dangling");
  l->Warnf("Kept");
  EXPECT_EQ(c.out->Lines().size(), 1u);  // no "Ignored key" report for a dropped record
  EXPECT_EQ(provider->calls, 2);         // providers are asked first, as for every record
}

// The first context has two request ids, of which the first counts, and a type key with no values,
// which adds no field. The second has three log values: the pair k1, v1 is kept and the odd count
// is reported, so the two calls give three lines.
TEST(LoggerTest, WithContextReadsRequestMetadata) {
  Capture c;
  Metadata md{{"x-gnt-request-id", {"r1", "r2"}},
              {"x-ovm-api-original-type", {}},
              {"x-ovm-context-log", {"k1", "v1", "k2", "v2"}}};
  auto ctx = WithIncomingMetadata(base::Context::Background(), md);
  c.logger->WithContext(ctx)->Infof("Req");
  md["x-ovm-context-log"] = {"k1", "v1", "lonely"};
  md["x-ovm-api-original-type"] = {"Upload"};
  c.logger->WithContext(WithIncomingMetadata(base::Context::Background(), md))->Infof("Odd");
  const auto lines = c.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("Message":"Req","RequestId":"r1","k1":"v1","k2":"v2"})"),
            std::string::npos);
  EXPECT_NE(lines[1].find(R"("Message":"metadata: got the odd number of input pairs for log )"
                          R"(context: 3 [k1 v1 lonely]")"),
            std::string::npos);
  EXPECT_NE(
      lines[2].find(R"("Message":"Odd","RequestId":"r1","APIOriginalType":"Upload","k1":"v1"})"),
      std::string::npos);
}

TEST(LoggerTest, WriteFailureIsReportedOnStandardErrorAndTheCallReturns) {
  Capture c;
  c.out->FailWith(base::NewError("disk full"));
  // The logger writes its report to the descriptor itself, and gtest captures at that level, so
  // the report is seen although it bypasses stdio.
  testing::internal::CaptureStderr();
  c.logger->Errorf("Lost");
  const std::string err = testing::internal::GetCapturedStderr();
  // The report begins with the current time, so only its end can be compared.
  EXPECT_TRUE(err.ends_with(" write error: disk full\n")) << err;
}

TEST(LoggerTest, PanicWritesThenThrows) {
  Capture c;
  EXPECT_THROW(c.logger->Panicf("Broken", {Int64("n", 1)}), PanicError);
  ASSERT_EQ(c.out->Lines().size(), 1u);
  EXPECT_NE(c.out->Lines()[0].find(R"("Level":"PANIC")"), std::string::npos);
  // DPanic writes its record and returns, so the next line is reached and the count grows to two.
  c.logger->DPanicf("OnlyARecord");
  EXPECT_EQ(c.out->Lines().size(), 2u);
}

// Panic lies below the fatal filter, so nothing is written. Both the field form and the loose form
// are tried, as they reach the throw through different methods.
TEST(LoggerTest, PanicThrowsEvenWhenTheFilterDropsItsRecord) {
  Capture c(Level::Fatal);
  EXPECT_THROW(c.logger->Panicf("Broken"), PanicError);
  EXPECT_THROW(c.logger->Panicv("Broken", "n", 1), PanicError);
  EXPECT_TRUE(c.out->Lines().empty());
}

// Writes records straight to a file, so that what a dying process wrote can be read.
class FileSyncer : public WriteSyncer {
 public:
  explicit FileSyncer(const std::string& path)
      : fd_(::open(path.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600)) {}
  base::Error Write(std::string_view b) override {
    // A partial write counts as a failure as much as -1 does, because the record would be cut
    // short.
    return ::write(fd_, b.data(), b.size()) == static_cast<ssize_t>(b.size())
               ? base::Error()
               : base::NewError("short write");
  }
  base::Error Sync() override { return ::fsync(fd_) == 0 ? base::Error() : base::NewError("sync"); }

 private:
  int fd_;
};

TEST(LoggerDeathTest, FatalRecordIsWrittenBeforeTheProcessEndsWithStatusOne) {
  testsupport::TempDir tmp("log-fatal");
  const std::string path = tmp.Path("fatal.jsonl");
  // The block runs in a child process. The parent goes on once it has ended with status 1 and can
  // then read the file.
  EXPECT_EXIT(
      {
        CoreLoggerOptions o;
        o.core = NewJSONCore(Level::Debug, utcConfig(), std::make_shared<FileSyncer>(path));
        NewCoreLogger(o)->Fatalf("KeepAliveTimeout");
      },
      testing::ExitedWithCode(1), "");
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find(R"("Level":"FATAL")"), std::string::npos);
  EXPECT_NE(line.find(R"("Message":"KeepAliveTimeout")"), std::string::npos);
}

// A tee without cores has nowhere to send the record; the process must end all the same, since
// callers rely on Fatalf not returning.
TEST(LoggerDeathTest, FatalEndsTheProcessEvenWhenNoCoreTakesTheRecord) {
  EXPECT_EXIT(
      {
        CoreLoggerOptions o;
        o.core = NewTee({});
        NewCoreLogger(o)->Fatalf("KeepAliveTimeout");
      },
      testing::ExitedWithCode(1), "");
}

TEST(DefaultLoggerTest, PackageFunctionsReachTheInstalledLoggerAndReportTheirCaller) {
  // GetDefaultLogger lowers the skip by one, so adding 1 when the logger is put back restores the
  // value it had.
  const LoggerPtr saved = GetDefaultLogger("");
  Capture c;
  SetDefaultLogger(c.logger->WithCallerSkip(1));
  // The four calls below are checked as this number plus 0 to 3 and must stay on consecutive
  // lines.
  const int line = __LINE__ + 1;
  Infof("Installed", {logkey::RequestID("r"), logkey::APIOriginalType("t")});
  Warnv("Loose", "n", 1);
  GetDefaultLogger("any")->Errorf("Direct");
  WithContext(base::Context::Background())->Debugf("Ctx");
  // Restored before the assertions, because a failed ASSERT leaves the test at once and would keep
  // the capture logger installed for later tests.
  SetDefaultLogger(saved->WithCallerSkip(1));
  const auto lines = c.lines();
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(lines[i].find("\"Caller\":\"log/log_test.cpp:" + std::to_string(line + i) + "\""),
              std::string::npos)
        << lines[i];
  }
  EXPECT_NE(lines[0].find(R"("RequestId":"r","APIOriginalType":"t")"), std::string::npos);
}

// The time and the source line vary, so the output is matched by its start, its end and the piece
// where the timestamp meets the caller.
TEST(StdoutLoggerTest, WritesJSONLinesToStandardOutput) {
  testing::internal::CaptureStdout();
  NewStdoutLogger()->Infof("BeginToStartEngine", {String("Version", "0.0.1")});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with(R"({"Level":"INFO","Timestamp":")")) << out;
  EXPECT_NE(out.find(R"(+0800","Caller":"log/log_test.cpp:)"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(R"("Message":"BeginToStartEngine","Version":"0.0.1"})"
                            "\n"));
}

TEST(FieldTest, StackHoldsFramesAsFunctionAndLocation) {
  const Field f = Stack("stack");
  EXPECT_EQ(f.kind, FieldKind::Stack);
  // A frame is the function, a line break, a tab and then the location, so this separator shows
  // that at least one frame was taken.
  EXPECT_NE(f.text.find("\n\t"), std::string::npos);
}

}  // namespace
}  // namespace base::log
