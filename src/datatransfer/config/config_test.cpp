#include "datatransfer/config/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/files.h"
#include "support/process.h"

namespace datatransfer::config {
namespace {

namespace fs = std::filesystem;

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    data_ = root_ / "data" / "engine";
  }

  // A fresh store, as a new run of the engine would make it.
  std::unique_ptr<Store> start(std::vector<std::string> args = {}) {
    if (args.empty()) args = {"--dataPath", data_.string()};
    ParseResult r = ParseCommandLine("engine", args);
    EXPECT_EQ(r.status, 0) << r.output;
    auto s = std::make_unique<Store>();
    lastInit_ = s->Init(r.options);
    return s;
  }
  void writeFile(const std::string& text) {
    fs::create_directories(data_);
    std::ofstream(data_ / "datatransfer.toml") << text;
  }
  std::string fileText() const { return testsupport::ReadFile(data_ / "datatransfer.toml"); }
  // Runs a Python expression over the file read by tomllib (bound to `t`).
  std::string python(const std::string& expr) const {
    const std::string cmd =
        "python3 -c 'import tomllib,sys\nt = tomllib.load(open(sys.argv[1], \"rb\"))\nprint(" +
        expr + ")' " + testsupport::ShellQuote((data_ / "datatransfer.toml").string());
    std::string out = testsupport::Shell(cmd);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  testsupport::TempDir tmp_{"dt-config"};
  fs::path root_;
  fs::path data_;
  base::Error lastInit_;
};

TEST_F(StoreTest, AnExistingWideFolderAndFileAreMadePrivateWhenOpened) {
  writeFile("port = 4100\n");
  fs::permissions(data_, fs::perms(0755));
  fs::permissions(data_ / "datatransfer.toml", fs::perms(0644));
  auto s = start();
  ASSERT_FALSE(lastInit_);
  EXPECT_EQ(testsupport::ModeOf(data_), 0700u);
  EXPECT_EQ(testsupport::ModeOf(data_ / "datatransfer.toml"), 0600u);
  EXPECT_EQ(fileText(), "port = 4100\n") << "nothing written";
}

TEST_F(StoreTest, WrittenSettingsSurviveARestartAndPythonReadsTheFile) {
  {
    auto s = start();
    ASSERT_FALSE(lastInit_);
    EXPECT_EQ(testsupport::ModeOf(root_ / "data"), 0700u);
    EXPECT_EQ(testsupport::ModeOf(data_), 0700u);
    EXPECT_EQ(testsupport::ModeOf(data_ / "datatransfer.toml"), 0600u);
    EXPECT_EQ(fileText(), "");
    EXPECT_EQ(s->GetUploadSystemMaxCurrency("D1", "U1"), 0u);  // nothing stored yet

    s->SetUploadSystemMaxSpeed("D1", "U1", 500);  // kept in memory only
    s->SetHistoryMaxCount("D1", "U1", 70);
    EXPECT_EQ(s->GetUploadSystemMaxSpeed("D1", "U1"), 500u);
    s->SetDownloadSystemMaxCurrency("Dom.Two", "U2", 3);  // writes: everything goes to the file
    s->SetUploadSystemMaxUploadLimit("D1", "U1", 10'737'418'240);
    s->SetUploadSystemMaxCurrency("d1", "u1", 4);
  }
  EXPECT_EQ(testsupport::ModeOf(data_ / "datatransfer.toml"), 0600u);
  EXPECT_EQ(python("t[\"d1#u1#uploadsystemmaxspeed\"], t[\"d1#u1#historymaxcount\"], "
                   "t[\"d1#u1#uploadsystemmaxsize\"], t[\"d1#u1#uploadsystemmaxcurrency\"], "
                   "t[\"dom\"][\"two#u2#downloadsystemmaxcurrency\"], t[\"port\"], t[\"logpath\"], "
                   "t[\"datapath\"] == sys.argv[1].rsplit(\"/\", 1)[0]"),
            "500 70 10737418240 4 3 4100 . True");
  for (const auto& e : fs::directory_iterator(data_)) {
    EXPECT_EQ(e.path().filename(), "datatransfer.toml");  // no temporary file is left
  }

  auto s = start();
  ASSERT_FALSE(lastInit_);
  EXPECT_EQ(s->GetUploadSystemMaxSpeed("D1", "U1"), 500u);
  EXPECT_EQ(s->GetHistoryMaxCount("d1", "U1"), 70u);
  EXPECT_EQ(s->GetUploadSystemMaxCurrency("D1", "U1"), 4u);
  EXPECT_EQ(s->GetDownloadSystemMaxCurrency("DOM.TWO", "u2"), 3u);
  EXPECT_EQ(s->GetDownloadSystemMaxSpeed("D1", "U1"), 0u);
}

TEST_F(StoreTest, NonWritingSettersAloneAreLostOnRestart) {
  start()->SetDownloadSystemMaxSpeed("D", "U", 9);
  auto s = start();
  EXPECT_EQ(s->GetDownloadSystemMaxSpeed("D", "U"), 0u);
  EXPECT_EQ(fileText(), "");
}

TEST_F(StoreTest, OptionsComeFromTheCommandLineThenTheFileThenTheDefaults) {
  writeFile("logpath = \"/var/log/engine\"\nport = 4200\nOther = { Keep = true }\n");
  auto s = start({"--dataPath=" + data_.string(), "--port", "4300", "stray"});
  ASSERT_FALSE(lastInit_);
  EXPECT_EQ(s->GetLogPath(), "/var/log/engine");
  EXPECT_EQ(s->GetSvcPort(), 4300);
  EXPECT_EQ(s->GetDataPath(), data_.string());
  EXPECT_EQ(s->ConfigFile(), (data_ / "datatransfer.toml").string());
  s->SetUploadSystemMaxCurrency("D", "U", 2);
  EXPECT_EQ(python("t[\"logpath\"], t[\"port\"], t[\"other\"][\"keep\"]"),
            "/var/log/engine 4300 True");

  auto again = start({"--dataPath", data_.string(), "--logPath", "/tmp/l"});
  EXPECT_EQ(again->GetLogPath(), "/tmp/l");
  EXPECT_EQ(again->GetSvcPort(), 4300);  // the file now holds the port of the last run
}

TEST_F(StoreTest, ThePublicEndpointDomainIsReadFromTheFileAndKeptInIt) {
  EXPECT_EQ(start()->GetKsvPublicEndpointDomain(), "");  // no built-in value
  writeFile("KsvPublicEndpointDomain = \"logs.example.com\"\n");
  auto s = start();
  ASSERT_FALSE(lastInit_);
  EXPECT_EQ(s->GetKsvPublicEndpointDomain(), "logs.example.com");
  s->SetUploadSystemMaxCurrency("D", "U", 2);  // the rewritten file keeps it
  EXPECT_EQ(python("t[\"ksvpublicendpointdomain\"]"), "logs.example.com");
}

TEST_F(StoreTest, ValuesThatDoNotFitReadAsZero) {
  writeFile(
      "\"d#u#historymaxcount\" = -5\n\"d#u#uploadsystemmaxspeed\" = 4294967296\n"
      "\"D#U#DownloadSystemMaxSpeed\" = \"12\"\n");
  auto s = start();
  ASSERT_FALSE(lastInit_);
  EXPECT_EQ(s->GetHistoryMaxCount("d", "u"), 0u);
  EXPECT_EQ(s->GetUploadSystemMaxSpeed("d", "u"), 0u);
  EXPECT_EQ(s->GetDownloadSystemMaxSpeed("d", "u"), 12u);  // keys from the file are lower-cased
}

// IDs reach the keys from the desktop application unchecked; whatever they hold, the rewritten
// file must read back, or every later start-up stops on it.
TEST_F(StoreTest, KeysWithAnyCharactersReadBackAfterARestart) {
  const std::vector<std::string> users = {"line\nfeed",    "carriage\rreturn", "quote'single",
                                          "quote\"double", "back\\slash",      "tab\tx",
                                          "ctl\x01x"};
  {
    auto s = start();
    ASSERT_FALSE(lastInit_);
    uint32_t v = 1;
    for (const auto& u : users) s->SetUploadSystemMaxCurrency("D", u, v++);
  }
  auto s = start();
  ASSERT_FALSE(lastInit_) << lastInit_.Text() << "\n" << fileText();
  uint32_t v = 1;
  for (const auto& u : users) EXPECT_EQ(s->GetUploadSystemMaxCurrency("D", u), v++) << u;
}

TEST_F(StoreTest, AMalformedFileStopsStartUp) {
  writeFile("port = \n[[[");
  start();
  ASSERT_TRUE(lastInit_);
  EXPECT_TRUE(lastInit_.Text().starts_with("While parsing config:")) << lastInit_.Text();
}

// The file's port is the one served when the command line gives none: a value that is no
// port stops start-up, naming the key, the value as written, the range and the file.
TEST_F(StoreTest, APortInTheFileIsAnIntegerFrom1To65535) {
  struct Case {
    std::string value;  // as written in the file
    int64_t want;       // 0: refused
    std::string shown = value;
  };
  const std::vector<Case> cases = {
      {"4200", 4200},
      {"1", 1},
      {"65535", 65535},
      {"\"4200\"", 4200},
      {"\"not-a-port\"", 0},
      {"2.5", 0},
      {"true", 0},
      {"70000", 0},
      {"0", 0},
      {"-1", 0},
      {"99999999999", 0},
      {"\"0x10\"", 0},
      {"\"-1\"", 0},
      {"[1, 2]", 0, "[ 1, 2 ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    writeFile("port = " + c.value + "\n");
    auto s = start();
    if (c.want != 0) {
      ASSERT_FALSE(lastInit_) << lastInit_.Text();
      EXPECT_EQ(s->GetSvcPort(), c.want);
      continue;
    }
    ASSERT_TRUE(lastInit_);
    EXPECT_EQ(lastInit_.Text(), "invalid value " + c.shown + " for \"port\" in settings file " +
                                    (data_ / "datatransfer.toml").string() +
                                    ": a port is an integer from 1 to 65535");
  }
  // A port on the command line is the one served; the file's is not read then, and the next
  // write replaces it.
  writeFile("port = \"not-a-port\"\n");
  auto s = start({"--dataPath", data_.string(), "--port", "4300"});
  ASSERT_FALSE(lastInit_) << lastInit_.Text();
  EXPECT_EQ(s->GetSvcPort(), 4300);
}

// A folder below `root` that cannot be made, and what the system says when it is tried. Root
// may write anywhere in an ordinary folder, but not make one in sysfs.
std::pair<fs::path, std::string> folderThatCannotBeMade(const fs::path& root) {
  fs::path dir = root / "locked" / "data";
  if (::geteuid() == 0) {
    dir = fs::path("/sys") / ("dt-config-test-" + std::to_string(::getpid()));
  } else {
    fs::create_directories(root / "locked");
    fs::permissions(root / "locked", fs::perms(0500));
  }
  if (::mkdir(dir.c_str(), 0700) == 0) {
    ::rmdir(dir.c_str());
    return {dir, ""};
  }
  return {dir, std::strerror(errno)};
}

// What stops start-up names the settings file and what went wrong with it.
TEST_F(StoreTest, StartUpFailuresNameTheSettingsFile) {
  auto [locked, denial] = folderThatCannotBeMade(root_);
  if (denial.empty()) GTEST_SKIP() << "every folder can be made here";
  struct Case {
    std::string name;
    fs::path data;
    std::string fileText;  // written when not empty
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"not TOML", data_, "port = \n[[[", {"While parsing config: ", "(line 1, column 8)"}},
      {"folder cannot be made", locked, "", {"create settings file ", denial}},
  };
  if (::geteuid() != 0) {
    const fs::path readOnly = root_ / "read-only";
    fs::create_directories(readOnly);
    fs::permissions(readOnly, fs::perms(0500));
    cases.push_back(
        {"file cannot be made", readOnly, "", {"create settings file ", "Permission denied"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fileText.empty()) writeFile(c.fileText);
    start({"--dataPath", c.data.string()});
    ASSERT_TRUE(lastInit_);
    const std::string text = lastInit_.Text();
    EXPECT_NE(text.find((c.data / "datatransfer.toml").string()), std::string::npos) << text;
    for (const std::string& part : c.want) {
      EXPECT_NE(text.find(part), std::string::npos) << text << "\nwants: " << part;
    }
  }
  std::error_code ignored;  // the folder exists only where a user other than root runs this
  fs::permissions(root_ / "locked", fs::perms(0700), ignored);
}

TEST_F(StoreTest, AFailedWriteLeavesTheOldFileWhole) {
  auto s = start();
  s->SetUploadSystemMaxCurrency("D", "U", 1);
  const std::string before = fileText();
  ASSERT_FALSE(before.empty());
  // Files may not grow past the old file's size: the new, longer file cannot be written.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = before.size();
  ::setrlimit(RLIMIT_FSIZE, &small);
  s->SetUploadSystemMaxCurrency("D", "Another-user-with-a-long-name", 2);
  base::Error err = s->WriteConfig();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(err);
  EXPECT_EQ(fileText(), before);
  EXPECT_EQ(s->GetUploadSystemMaxCurrency("D", "Another-user-with-a-long-name"), 2u);
  for (const auto& e : fs::directory_iterator(data_)) {
    EXPECT_EQ(e.path().filename(), "datatransfer.toml");
  }
  EXPECT_FALSE(start()->GetUploadSystemMaxCurrency("D", "U") != 1u || lastInit_);
}

// One user's settings are never another's: not when the IDs joined with "#" read alike, and
// not when a point in a crafted ID would make a table of another user's value.
TEST_F(StoreTest, IDsThatJoinAlikeOrHoldPointsKeepToTheirOwnSettings) {
  const std::string crafted = "u#uploadsystemmaxcurrency.evil";
  {
    auto s = start();
    ASSERT_FALSE(lastInit_);
    s->SetUploadSystemMaxCurrency("d", "x#v", 5);
    s->SetUploadSystemMaxCurrency("d#x", "v", 7);
    s->SetUploadSystemMaxCurrency("d", "u", 4);
    s->SetUploadSystemMaxCurrency("d", crafted, 9);
    s->SetDownloadSystemMaxCurrency("d", "100%", 2);
    s->SetDownloadSystemMaxCurrency("d", "100%25", 3);
    EXPECT_EQ(s->GetUploadSystemMaxCurrency("d", "x#v"), 5u);
    EXPECT_EQ(s->GetUploadSystemMaxCurrency("d#x", "v"), 7u);
    EXPECT_EQ(s->GetUploadSystemMaxCurrency("d", "u"), 4u);
    EXPECT_EQ(s->GetUploadSystemMaxCurrency("d", crafted), 9u);
  }
  auto s = start();
  ASSERT_FALSE(lastInit_) << lastInit_.Text() << "\n" << fileText();
  EXPECT_EQ(s->GetUploadSystemMaxCurrency("d", "x#v"), 5u);
  EXPECT_EQ(s->GetUploadSystemMaxCurrency("d#x", "v"), 7u);
  EXPECT_EQ(s->GetUploadSystemMaxCurrency("d", "u"), 4u);
  EXPECT_EQ(s->GetUploadSystemMaxCurrency("d", crafted), 9u);
  EXPECT_EQ(s->GetDownloadSystemMaxCurrency("d", "100%"), 2u);
  EXPECT_EQ(s->GetDownloadSystemMaxCurrency("d", "100%25"), 3u);
  // An ordinary user's setting is where earlier versions wrote and read it.
  EXPECT_EQ(python("t[\"d#u#uploadsystemmaxcurrency\"]"), "4");
}

TEST(ConfigKeyTest, IsTheLowerCasedJoinOfDomainUserAndName) {
  EXPECT_EQ(getConfigKey("DomA", "UserB", "UploadSystemMaxCurrency"),
            "doma#userb#uploadsystemmaxcurrency");
  // Only what would make the join ambiguous is escaped; points keep nesting as before.
  EXPECT_EQ(getConfigKey("d", "john.doe@example.com", "N"), "d#john.doe@example.com#n");
  EXPECT_EQ(getConfigKey("d", "x#v", "N"), "d#x%23v#n");
  EXPECT_EQ(getConfigKey("d#x", "v", "N"), "d%23x#v#n");
  EXPECT_EQ(getConfigKey("d", "100%", "N"), "d#100%25#n");
}

std::string badPort(const std::string& value) {
  return "invalid argument \"" + value +
         "\" for \"--port\" flag: a port is an integer from 1 to 65535";
}

TEST(CommandLineTest, GoodAndBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // the first line printed, for status 2
    std::string dataPath = ".";
    int64_t port = 4100;
    std::string logPath = ".";
  };
  const std::vector<Case> cases = {
      {{}, 0, ""},
      {{"--dataPath=/d", "--port=5000", "--logPath", "/l"}, 0, "", "/d", 5000, "/l"},
      {{"--port", "0x10", "x", "--logPath=a=b"}, 0, "", ".", 16, "a=b"},
      {{"--dataPath", "--port"}, 0, "", "--port"},  // the next argument is the value
      // A later option wins: scripts/run puts its state folder first, before the user's own.
      {{"--dataPath", "/s", "--logPath", "/s", "--dataPath=/mine"}, 0, "", "/mine", 4100, "/s"},
      {{"--", "--bogus"}, 0, ""},
      {{"-"}, 0, ""},
      {{"--port=1"}, 0, "", ".", 1},
      {{"--port=65535"}, 0, "", ".", 65535},
      {{"--port=abc"}, 2, badPort("abc")},
      {{"--port=12ab"}, 2, badPort("12ab")},
      {{"--port=2.5"}, 2, badPort("2.5")},
      {{"--port", "99999999999999999999"}, 2, badPort("99999999999999999999")},
      // Integers that are no port: never wrapped into one, nor left to the listener to refuse.
      {{"--port", "70000"}, 2, badPort("70000")},
      {{"--port=65536"}, 2, badPort("65536")},
      {{"--port=99999999999"}, 2, badPort("99999999999")},
      {{"--port=0"}, 2, badPort("0")},
      {{"--port=-1"}, 2, badPort("-1")},
      {{"--port"}, 2, "flag needs an argument: --port"},
      {{"--bogus=1"}, 2, "unknown flag: --bogus"},
      {{"--DataPath=x"}, 2, "unknown flag: --DataPath"},
      {{"-dataPath", "x"}, 2, "unknown shorthand flag: 'd' in -dataPath"},
      {{"---port=1"}, 2, "bad flag syntax: ---port=1"},
      {{"--help"}, 2, "Usage of engine:"},
      {{"-h"}, 2, "Usage of engine:"},
  };
  const std::string usage = Usage("engine");
  EXPECT_EQ(usage,
            "Usage of engine:\n"
            "      --dataPath string   data path (default \".\")\n"
            "      --logPath string    log path (default \".\")\n"
            "      --port int          server port (default 4100)\n");
  for (const Case& c : cases) {
    const ParseResult r = ParseCommandLine("engine", c.args);
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << label;
    if (c.status == 0) {
      EXPECT_EQ(r.output, "") << label;
      EXPECT_EQ(r.options.dataPath, c.dataPath) << label;
      EXPECT_EQ(r.options.port, c.port) << label;
      EXPECT_EQ(r.options.logPath, c.logPath) << label;
    } else {
      EXPECT_EQ(r.output.substr(0, r.output.find('\n')), c.message) << label;
      EXPECT_TRUE(r.output.ends_with(usage)) << label;
    }
  }
}

TEST(InitConfigDeathTest, ABadPortEndsTheProcessWithStatusTwo) {
  for (const char* port : {"abc", "70000"}) {
    const char* argv[] = {"engine", "--port", port};
    EXPECT_EXIT((void)InitConfig(3, argv), testing::ExitedWithCode(2),
                "invalid argument \"" + std::string(port) +
                    "\" for \"--port\" flag: a port is an integer from 1 to 65535(.|\n)*"
                    "Usage of engine:");
  }
}

}  // namespace
}  // namespace datatransfer::config
