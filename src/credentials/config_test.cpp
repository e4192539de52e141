#include "credentials/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "credentials/credentials.h"
#include "credentials/fake_services_test.h"
#include "support/assertions.h"

namespace credentials {
namespace {

TEST(ConfigText, ListsEveryKeyButTheSecretsInFieldOrder) {
  EXPECT_EQ(Config().String(),
            "{\n"
            "   \"type\": null,\n"
            "   \"access_key_id\": null,\n"
            "   \"role_arn\": null,\n"
            "   \"role_session_name\": null,\n"
            "   \"public_key_id\": null,\n"
            "   \"role_name\": null,\n"
            "   \"session_expiration\": null,\n"
            "   \"private_key_file\": null,\n"
            "   \"role_session_expiratioon\": null,\n"
            "   \"policy\": null,\n"
            "   \"host\": null,\n"
            "   \"timeout\": null,\n"
            "   \"connect_timeout\": null,\n"
            "   \"proxy\": null,\n"
            "   \"inAdvanceScale\": null\n"
            "}");
}

TEST(ConfigText, ShowsValuesAndNoTraceOfSecrets) {
  Config c;
  c.SetType("sts")
      .SetAccessKeyId("AK<1>")
      .SetAccessKeySecret("very-secret-value")
      .SetSecurityToken("token-value")
      .SetBearerToken("bearer-value")
      .SetTimeout(5)
      .SetRoleSessionExpiration(900);
  c.InAdvanceScale = 0.5;
  const std::string text = c.GoString();
  EXPECT_NE(text.find("\"type\": \"sts\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"access_key_id\": \"AK\\u003c1\\u003e\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"timeout\": 5,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"role_session_expiratioon\": 900,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"inAdvanceScale\": 0.5\n"), std::string::npos) << text;
  for (const char* secret : {"very-secret-value", "token-value", "bearer-value",
                             "access_key_secret", "security_token", "bearer_token"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  c.InAdvanceScale = std::numeric_limits<double>::infinity();
  EXPECT_EQ(c.String(), "");
}

// Each case: the config, and the error text of the check (empty: passes).
struct CheckCase {
  std::string name;
  base::Error (*check)(const Config&);
  Config config;
  std::string error;
};

TEST(FieldChecks, ReportTheFirstMissingFieldInTheKindsOrder) {
  Config none;
  Config emptyId = Config().SetAccessKeyId("").SetAccessKeySecret("s");
  Config idOnly = Config().SetAccessKeyId("id");
  Config keyPair = Config().SetAccessKeyId("id").SetAccessKeySecret("s");
  Config sts = Config(keyPair).SetSecurityToken("t");
  Config roleArnNoId = Config().SetAccessKeySecret("s").SetRoleArn("r").SetRoleSessionName("n");
  Config roleArn = Config(roleArnNoId).SetAccessKeyId("id");
  Config rsa = Config().SetPrivateKeyFile("/k").SetPublicKeyId("p");
  const CheckCase cases[] = {
      {"access key: nothing", checkAccessKey, none, "AccessKeyId cannot be empty"},
      {"access key: empty id", checkAccessKey, emptyId, "AccessKeyId cannot be empty"},
      {"access key: no secret", checkAccessKey, idOnly, "AccessKeySecret cannot be empty"},
      {"access key: complete", checkAccessKey, keyPair, ""},
      {"sts: nothing", checkSTS, none, "AccessKeyId cannot be empty"},
      {"sts: no token", checkSTS, keyPair, "SecurityToken cannot be empty"},
      {"sts: complete", checkSTS, sts, ""},
      {"role arn: nothing", checkPVKRoleArn, none, "AccessKeySecret cannot be empty"},
      {"role arn: id only", checkPVKRoleArn, idOnly, "AccessKeySecret cannot be empty"},
      {"role arn: no role", checkPVKRoleArn, keyPair, "RoleArn cannot be empty"},
      {"role arn: no session name", checkPVKRoleArn, Config(keyPair).SetRoleArn("r"),
       "RoleSessionName cannot be empty"},
      {"role arn: no id", checkPVKRoleArn, roleArnNoId, "AccessKeyId cannot be empty"},
      {"role arn: complete", checkPVKRoleArn, roleArn, ""},
      {"key pair: nothing", checkRSAKeyPair, none, "PrivateKeyFile cannot be empty"},
      {"key pair: no public key id", checkRSAKeyPair, Config().SetPrivateKeyFile("/k"),
       "PublicKeyId cannot be empty"},
      {"key pair: complete", checkRSAKeyPair, rsa, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.check(c.config).Text(), c.error);
  }
}

TEST(Factory, MakesTheNamedKindOrSaysWhatIsMissing) {
  testing::TempDir dir;
  const std::string keyFile = dir.Write("key.pem",
                                        "-----BEGIN PRIVATE KEY-----\r\n"
                                        "\n"
                                        "QUJD\r\n"
                                        "REVG\n"
                                        "R0hJ\n"
                                        "-----END PRIVATE KEY-----\n");
  struct Case {
    std::string name;
    Config config;
    std::string type;   // the kind made, or empty when an error is expected
    std::string error;  // the factory's error
  } cases[] = {
      {"access key", Config().SetType("access_key").SetAccessKeyId("id").SetAccessKeySecret("s"),
       "access_key", ""},
      {"access key without secret", Config().SetType("access_key").SetAccessKeyId("id"), "",
       "AccessKeySecret cannot be empty"},
      {"sts",
       Config().SetType("sts").SetAccessKeyId("id").SetAccessKeySecret("s").SetSecurityToken("t"),
       "sts", ""},
      {"sts without token", Config().SetType("sts").SetAccessKeyId("id").SetAccessKeySecret("s"),
       "", "SecurityToken cannot be empty"},
      {"bearer", Config().SetType("bearer").SetBearerToken("b"), "bearer", ""},
      {"bearer without token", Config().SetType("bearer").SetBearerToken(""), "",
       "BearerToken cannot be empty"},
      {"instance role without a name", Config().SetType("qnb_pvk_role"), "qnb_pvk_role", ""},
      {"role arn",
       Config()
           .SetType("pvk_role_arn")
           .SetAccessKeyId("id")
           .SetAccessKeySecret("s")
           .SetRoleArn("r")
           .SetRoleSessionName("n"),
       "pvk_role_arn", ""},
      {"role arn without role", Config().SetType("pvk_role_arn").SetAccessKeySecret("s"), "",
       "RoleArn cannot be empty"},
      {"key pair", Config().SetType("rsa_key_pair").SetPrivateKeyFile(keyFile).SetPublicKeyId("p"),
       "rsa_key_pair", ""},
      {"key pair without public key id",
       Config().SetType("rsa_key_pair").SetPrivateKeyFile(keyFile), "",
       "PublicKeyId cannot be empty"},
      {"key pair with a missing file",
       Config()
           .SetType("rsa_key_pair")
           .SetPrivateKeyFile(dir.path() / "absent.pem")
           .SetPublicKeyId("p"),
       "",
       "InvalidPath: Can not open PrivateKeyFile, err is open " +
           (dir.path() / "absent.pem").string() + ": No such file or directory"},
      {"type in another letter case", Config().SetType("Access_Key").SetAccessKeyId("id"), "",
       "Invalid type option, support: access_key, sts, qnb_pvk_role, pvk_role_arn, rsa_key_pair"},
      {"no type", Config().SetAccessKeyId("id").SetAccessKeySecret("s"), "",
       "Invalid type option, support: access_key, sts, qnb_pvk_role, pvk_role_arn, rsa_key_pair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cred = NewCredential(c.config);
    if (c.type.empty()) {
      ASSERT_FALSE(cred);
      EXPECT_EQ(cred.error().Text(), c.error);
      continue;
    }
    ASSERT_OK(cred);
    EXPECT_EQ((*cred)->GetType(), c.type);
  }
}

TEST(Factory, KeyFileBodyIsEveryNonMarkerLineWithALineFeed) {
  testing::TempDir dir;
  auto body = readPrivateKeyFile(dir.Write("key.pem",
                                           "-----BEGIN PRIVATE KEY-----\r\n\nQUJD\r\nREVG\nR0hJ\n"
                                           "-----END PRIVATE KEY-----\nlast"));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "\nQUJD\nREVG\nR0hJ\nlast\n");

  // An over-long line ends the reading quietly with what came before it.
  body = readPrivateKeyFile(dir.Write("long.pem", "QUJD\n" + std::string(65537, 'A') + "\nREVG\n"));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "QUJD\n");
}

TEST(StaticKinds, AnswerWithTheirOwnValuesAndEmptyTextsElsewhere) {
  struct Want {
    std::string id, secret, bearer, token, type;
  };
  struct Case {
    Config config;
    Want want;
  } cases[] = {
      {Config().SetType("access_key").SetAccessKeyId("id").SetAccessKeySecret("s"),
       {"id", "s", "", "", "access_key"}},
      {Config().SetType("sts").SetAccessKeyId("id").SetAccessKeySecret("s").SetSecurityToken("t"),
       {"id", "s", "", "t", "sts"}},
      {Config().SetType("bearer").SetBearerToken("b").SetAccessKeyId("ignored"),
       {"", "", "b", "", "bearer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.type);
    auto cred = NewCredential(c.config);
    ASSERT_TRUE(cred);
    auto& k = **cred;
    EXPECT_EQ(k.GetAccessKeyId().value(), c.want.id);
    EXPECT_EQ(k.GetAccessKeySecret().value(), c.want.secret);
    EXPECT_EQ(k.GetBearerToken(), c.want.bearer);
    EXPECT_EQ(k.GetSecurityToken().value(), c.want.token);
    EXPECT_EQ(k.GetType(), c.want.type);
  }
}

}  // namespace
}  // namespace credentials
