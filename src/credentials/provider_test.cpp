/*
 * Tests the search for a configuration at two levels. ChainTest runs the whole default chain,
 * directly or through NewCredential, with a controlled environment and a temporary home folder, so
 * files are really written and read. SectionReaders hands in-memory sections straight to the
 * reader functions, without files or variables. Error texts are compared in full, so a changed
 * wording or a changed order of checks fails here.
 */
#include "credentials/provider.h"

#include <gtest/gtest.h>

#include "credentials/credentials.h"
#include "credentials/fake_services_test.h"
#include "support/assertions.h"
#include "support/scoped.h"

namespace credentials {
namespace {

using testing::TempDir;

// The names are written out again because provider.cpp keeps its own constants private. A renamed
// variable there therefore fails these tests instead of passing unnoticed.
constexpr const char* kId = "TORVANE_CLOUD_ACCESS_KEY_Id";
constexpr const char* kSecret = "TORVANE_CLOUD_ACCESS_KEY_SECRET";
constexpr const char* kFile = "TORVANE_CLOUD_CREDENTIALS_FILE";
constexpr const char* kRole = "TORVANE_CLOUD_QNB_METADATA";
constexpr const char* kInvalidType =
    "Invalid type option, support: access_key, sts, qnb_pvk_role, pvk_role_arn, rsa_key_pair";

// Every variable of the chain unset, HOME at an empty temporary folder.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path would go into HOME below and turn "no file" into the "no home" error.
    ASSERT_FALSE(home_.path().empty());
    // Variables of the machine that runs the tests would otherwise answer the search.
    for (const char* name : {kId, kSecret, kFile, kRole, "USERPROFILE"}) env_.Unset(name);
    // The folder exists but holds no credentials file, so the profile provider finds nothing and
    // the chain goes on.
    env_.Set("HOME", home_.path().string());
  }
  void writeDefaultFile(const std::string& content) {
    home_.Write(".torvanecloud/credentials", content);
  }
  // The chain's answer as the config's text, or the error's text.
  std::string resolveText() {
    auto found = defaultChain().resolve();
    if (!found) return "error: " + found.error().Text();
    // value() cannot fail here: the chain returns either an error or an optional that holds a
    // Config.
    return found->value().String();
  }

  testsupport::ScopedEnv env_;
  TempDir home_;
};

// All three providers come up empty: no key pair, no default file, no role variable.
TEST_F(ChainTest, FindsNothingWithoutVariablesOrFile) {
  auto cred = NewCredential();
  ASSERT_FALSE(cred);
  EXPECT_EQ(cred.error().Text(), "No credential found");
}

// The file offers a bearer token, so the credential's type shows which source answered.
TEST_F(ChainTest, EnvironmentKeysComeFirst) {
  writeDefaultFile("[default]\ntype = bearer\nbearer_token = b\n");
  env_.Set(kId, "env-id");
  env_.Set(kSecret, "env-secret");
  auto cred = NewCredential();
  ASSERT_OK(cred);
  EXPECT_EQ((*cred)->GetType(), "access_key");
  EXPECT_EQ((*cred)->GetAccessKeyId().value(), "env-id");
  EXPECT_EQ((*cred)->GetAccessKeySecret().value(), "env-secret");
}

// An id without a secret is no error. The environment provider gives way and the file's keys are
// used, not a mix of both sources.
TEST_F(ChainTest, AnIncompleteEnvironmentPairFallsThroughToTheDefaultFile) {
  env_.Set(kId, "only-the-id");
  writeDefaultFile(
      "; comment\n[default]\ntype = access_key\naccess_key_id = file-id\n"
      "access_key_secret = file-secret\n");
  auto cred = NewCredential();
  ASSERT_OK(cred);
  EXPECT_EQ((*cred)->GetType(), "access_key");
  EXPECT_EQ((*cred)->GetAccessKeyId().value(), "file-id");
  EXPECT_EQ((*cred)->GetAccessKeySecret().value(), "file-secret");
}

TEST_F(ChainTest, ABearerProfileMakesABearerCredential) {
  // This file lies outside the default place, so only the variable can lead to it.
  env_.Set(kFile, home_.Write("elsewhere.ini", "[default]\ntype = bearer\nbearer_token = tok\n"));
  auto cred = NewCredential();
  ASSERT_OK(cred);
  EXPECT_EQ((*cred)->GetType(), "bearer");
  EXPECT_EQ((*cred)->GetBearerToken(), "tok");
}

TEST_F(ChainTest, TheInstanceRoleAnswersLastEvenWithAnEmptyName) {
  // Set to empty, not unset: that alone makes the instance provider answer.
  env_.Set(kRole, "");
  auto found = defaultChain().resolve();
  // Two conditions: the search did not fail, and the optional holds a Config.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->Type, "qnb_pvk_role");
  EXPECT_EQ((*found)->RoleName, "");
  auto cred = NewCredential();
  ASSERT_TRUE(cred);
  EXPECT_EQ((*cred)->GetType(), "qnb_pvk_role");
}

// Several cases also set the role variable. A search that went on past the error would find that
// role and succeed, so those cases prove that it stopped.
TEST_F(ChainTest, TheFirstErrorEndsTheSearch) {
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, std::string>> vars;  // set before resolving
    std::string file;                                       // default file; empty: none
    std::string error;
  } cases[] = {
      {"empty id",
       {{kId, ""}, {kSecret, "s"}, {kRole, "role"}},
       "",
       "TORVANE_CLOUD_ACCESS_KEY_Id cannot be empty"},
      {"empty secret",
       {{kId, "id"}, {kSecret, ""}},
       "",
       "TORVANE_CLOUD_ACCESS_KEY_SECRET cannot be empty"},
      {"empty file variable",
       {{kFile, ""}, {kRole, "role"}},
       "",
       "TORVANE_CLOUD_CREDENTIALS_FILE cannot be empty"},
      {"no home", {{"HOME", ""}}, "", "The default credential file path is invalid"},
      {"no profile section",
       {{kRole, "role"}},
       "[other]\ntype = bearer\n",
       "ERROR: Can not load section section \"default\" does not exist"},
      {"no type",
       {},
       "[default]\nbearer_token = b\n",
       "Missing required type option key \"type\" not exists in section \"default\""},
      {"unknown type", {}, "[default]\ntype = Access_Key\n", kInvalidType},
      {"reader error",
       {},
       "[default]\ntype = sts\naccess_key_id = id\naccess_key_secret = s\n",
       "Missing required security_token option in profile for sts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each pass keeps one case's variables from reaching the next; "no home",
    // for example, empties HOME, which later cases need.
    testsupport::ScopedEnv scoped;
    for (const auto& [name, value] : c.vars) scoped.Set(name, value);
    std::error_code ec;
    // Removes the file of the case before, so that a case with no file really has none. The error
    // code form reports a failure there instead of throwing.
    std::filesystem::remove_all(home_.path() / ".torvanecloud", ec);
    if (!c.file.empty()) writeDefaultFile(c.file);
    EXPECT_EQ(resolveText(), "error: " + c.error);
  }
}

TEST_F(ChainTest, FileErrorsNameTheFileAndLongTokensReadWhole) {
  // A file named by the variable must exist: its absence is an error, unlike that of the default
  // file.
  env_.Set(kFile, (home_.path() / "missing.ini").string());
  // The text is built in two layers: loadIni gives "open <path>: <system message>" and getType
  // puts its own prefix in front.
  EXPECT_EQ(resolveText(), "error: ERROR: Can not open file open " +
                               (home_.path() / "missing.ini").string() +
                               ": No such file or directory");

  env_.Set(kFile, home_.Write("bad.ini", "[default]\ntype = bearer\nno separator here\n"));
  EXPECT_EQ(resolveText(), "error: ERROR: Can not open file " +
                               (home_.path() / "bad.ini").string() +
                               ": syntax error on line 3: expected key = value");

  // Security tokens are far longer than the line limit of common INI readers; a cut line would
  // give a wrong secret, so they must be read whole.
  const std::string longToken(4000, 't');
  env_.Set(kFile,
           home_.Write("long.ini", "[default]\ntype = bearer\nbearer_token = " + longToken + "\n"));
  auto cred = NewCredential();
  ASSERT_OK(cred);
  // Compares all 4000 characters, so a token cut short or split over lines would fail.
  EXPECT_EQ((*cred)->GetBearerToken(), longToken);
}

// HOME still names the empty folder of the fixture, so reading it by mistake would find no file
// and the search would fail.
TEST_F(ChainTest, HomeComesFromUserProfileOnWindows) {
  TempDir windowsHome;
  windowsHome.Write(".torvanecloud/credentials", "[default]\ntype = bearer\nbearer_token = win\n");
  env_.Set("USERPROFILE", windowsHome.path().string());
  // The lambda limits the replaced system name to this one call; the assertions after it run with
  // the hook's scope ended.
  auto cred = [] {
    testsupport::ScopedHook windows(hookOS, [] { return std::string("windows"); });
    return NewCredential();
  }();
  ASSERT_OK(cred);
  EXPECT_EQ((*cred)->GetBearerToken(), "win");
}

// Each case: a section, the reader, and the Config text or the error text it gives.
struct SectionCase {
  std::string name;
  // A plain function pointer is enough because all the readers share one signature, so a single
  // table covers them.
  base::Result<Config> (*reader)(const iniSection&);
  iniSection section;
  std::string error;  // empty: success
};

// Where a section has several problems, the expected text is that of the key checked first: an
// empty sts section reports access_key_id, not the secret or the token.
TEST(SectionReaders, ReportMissingAndEmptyKeysInTheirOrder) {
  // A complete section that the reader accepts as it stands, so each case built from it has only
  // the problems it adds.
  const iniSection roleArn = {{"access_key_id", "id"},
                              {"access_key_secret", "s"},
                              {"role_arn", "r"},
                              {"role_session_name", "n"}};
  // Takes the section by value and returns the changed copy, so the shared base stays complete.
  // Calls can be nested to spoil two keys, as the case with both time limits does.
  auto with = [](iniSection s, std::string key, std::string value) {
    s[key] = value;
    return s;
  };
  // The number cases cover text that starts as a number: "1h" and "12.5" must fail as a whole, not
  // be read as 1 and 12. An empty connect_timeout fails too, although a missing one is fine.
  const SectionCase cases[] = {
      {"access_key no id",
       getAccessKey,
       {},
       "Missing required access_key_id option in profile for access_key"},
      {"access_key empty id",
       getAccessKey,
       {{"access_key_id", ""}},
       "access_key_id cannot be empty"},
      {"access_key no secret",
       getAccessKey,
       {{"access_key_id", "i"}},
       "Missing required access_key_secret option in profile for access_key"},
      {"access_key empty secret",
       getAccessKey,
       {{"access_key_id", "i"}, {"access_key_secret", ""}},
       "access_key_secret cannot be empty"},
      {"sts no id", getSTS, {}, "Missing required access_key_id option in profile for sts"},
      {"sts no secret",
       getSTS,
       {{"access_key_id", "i"}},
       "Missing required access_key_secret option in profile for sts"},
      {"sts empty token",
       getSTS,
       {{"access_key_id", "i"}, {"access_key_secret", "s"}, {"security_token", ""}},
       "security_token cannot be empty"},
      {"bearer no token",
       getBearerToken,
       {},
       "Missing required bearer_token option in profile for bearer"},
      {"bearer empty token",
       getBearerToken,
       {{"bearer_token", ""}},
       "bearer_token cannot be empty"},
      {"role arn no id",
       getPVKRoleArn,
       {},
       "Missing required access_key_id option in profile for pvk_role_arn"},
      {"role arn empty secret", getPVKRoleArn, with(roleArn, "access_key_secret", ""),
       "access_key_secret cannot be empty"},
      {"role arn no role",
       getPVKRoleArn,
       {{"access_key_id", "i"}, {"access_key_secret", "s"}},
       "Missing required role_arn option in profile for pvk_role_arn"},
      {"role arn no session name",
       getPVKRoleArn,
       {{"access_key_id", "i"}, {"access_key_secret", "s"}, {"role_arn", "r"}},
       "Missing required role_session_name option in profile for pvk_role_arn"},
      {"role arn empty session name", getPVKRoleArn, with(roleArn, "role_session_name", ""),
       "role_session_name cannot be empty"},
      {"role arn bad lifetime", getPVKRoleArn, with(roleArn, "role_session_expiration", "1h"),
       "role_session_expiration must be an int"},
      {"role arn bad timeout", getPVKRoleArn, with(roleArn, "timeout", "slow"),
       "Please set timeout with an int value"},
      {"role arn bad timeouts", getPVKRoleArn,
       with(with(roleArn, "timeout", "x"), "connect_timeout", "y"),
       "Please set connect_timeout with an int value"},
      {"key pair no public key id",
       getRSAKeyPair,
       {{"private_key_file", "/k"}},
       "Missing required public_key_id option in profile for rsa_key_pair"},
      {"key pair empty public key id",
       getRSAKeyPair,
       {{"public_key_id", ""}},
       "public_key_id cannot be empty"},
      {"key pair no file",
       getRSAKeyPair,
       {{"public_key_id", "p"}},
       "Missing required private_key_file option in profile for rsa_key_pair"},
      {"key pair empty file",
       getRSAKeyPair,
       {{"public_key_id", "p"}, {"private_key_file", ""}},
       "private_key_file cannot be empty"},
      {"key pair bad lifetime",
       getRSAKeyPair,
       {{"public_key_id", "p"}, {"private_key_file", "/k"}, {"session_expiration", "12.5"}},
       "session_expiration must be an int"},
      {"instance role bad connect timeout",
       getQnbPVKRole,
       {{"connect_timeout", ""}},
       "Please set connect_timeout with an int value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = c.reader(c.section);
    // Stops this test before error() is asked of a result that succeeded.
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().Text(), c.error);
  }
}

TEST(SectionReaders, FillTheKindsFieldsAndConnectionKeys) {
  // Sets all four connection keys, and a policy key to show that unknown keys are passed over
  // without an error.
  auto roleArn = getPVKRoleArn({{"access_key_id", "id"},
                                {"access_key_secret", "s"},
                                {"role_arn", "arn"},
                                {"role_session_name", "n"},
                                {"policy", "ignored"},
                                {"timeout", "7"},
                                {"connect_timeout", "3"},
                                {"proxy", "http://proxy:8080"},
                                {"host", "sts.other"}});
  ASSERT_OK(roleArn);
  EXPECT_EQ(roleArn->Type, "pvk_role_arn");
  EXPECT_EQ(roleArn->AccessKeySecret, "s");
  EXPECT_EQ(roleArn->RoleArn, "arn");
  // The section gives no lifetime, and the reader stores 0 for it.
  EXPECT_EQ(roleArn->RoleSessionExpiration, 0);
  EXPECT_EQ(roleArn->Policy, std::nullopt) << "no reader takes a policy from the file";
  EXPECT_EQ(roleArn->Timeout, 7);
  EXPECT_EQ(roleArn->ConnectTimeout, 3);
  EXPECT_EQ(roleArn->Proxy, "http://proxy:8080");
  EXPECT_EQ(roleArn->Host, "sts.other");

  auto keyPair = getRSAKeyPair(
      {{"public_key_id", "p"}, {"private_key_file", "/k"}, {"session_expiration", "1800"}});
  ASSERT_TRUE(keyPair);
  EXPECT_EQ(keyPair->SessionExpiration, 1800);
  // An absent time limit stays unset, unlike an absent lifetime, which becomes 0. Code that reads
  // the Config can thus tell a missing timeout from one given as 0.
  EXPECT_EQ(keyPair->Timeout, std::nullopt);

  // An empty section is enough for this kind, since it has no required keys.
  auto role = getQnbPVKRole({});
  ASSERT_TRUE(role);
  EXPECT_EQ(role->Type, "qnb_pvk_role");
  // Unset, not empty: the chain's instance provider, by contrast, stores a name even when it is
  // empty.
  EXPECT_EQ(role->RoleName, std::nullopt);
  role = getQnbPVKRole({{"role_name", "web"}});
  ASSERT_TRUE(role);
  EXPECT_EQ(role->RoleName, "web");
}

}  // namespace
}  // namespace credentials
