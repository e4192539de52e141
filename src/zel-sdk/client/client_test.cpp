/*
 * Checks the client without calling an operation: what Init takes from a Config and what it
 * refuses, how the accessors read and replace stored values, and what the helpers around the
 * client give for configs, runtime options and host words. The Init tests either call Init on a
 * plain Client or go through NewClient, which hands back the client even after a failed Init, so
 * the partial state can be inspected. Init checks the domain first, then makes the credentials,
 * then copies the plain fields, and several tests pin that order by what is left unset after an
 * error.
 */
#include "zel-sdk/client/client.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/value.h"
#include "base/json/writer.h"
#include "support/assertions.h"
#include "vik-core/operation.h"
#include "vik-utils/service/service.h"
#include "vik/sdk_error.h"

namespace zelsdk::client {
namespace {

TEST(ClientInit, AbsentConfigIsAnSDKErrorAndChangesNothing) {
  Client client;
  base::Error err = client.Init(nullptr);
  const auto* sdk = base::As<vik::SDKError>(err);
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(sdk->Message, "'config' can not be unset");
  EXPECT_FALSE(sdk->Code.has_value());
  // The label stays in the error text even without a code, so the line ends right after "Code: ".
  EXPECT_NE(err.Text().find("Code: \n"), std::string::npos);
  EXPECT_FALSE(client.GetDomainId().has_value());
}

TEST(ClientInit, EmptyConfigGivesNoCredentialsAndNoFields) {
  Config config;
  auto [client, err] = NewClient(&config);
  ASSERT_OK(err);
  EXPECT_EQ(client->GetAccessTokenCredential(), nullptr);
  EXPECT_EQ(client->GetCredential(), nullptr);
  EXPECT_FALSE(client->GetEndpoint() || client->GetProtocol() || client->GetDomainId() ||
               client->GetNickname() || client->GetClientUserAgent());
  // Without a credential the getters give empty text and no error, while the plain fields above
  // are absent optionals.
  EXPECT_EQ(client->GetAccessToken().value(), "");
  EXPECT_EQ(client->GetAccessKeyId().value(), "");
  EXPECT_EQ(client->GetAccessKeySecret().value(), "");
  EXPECT_EQ(client->GetSecurityToken().value(), "");
  EXPECT_EQ(client->GetExpireTime(), "");
  EXPECT_EQ(client->GetRefreshToken(), "");
}

// The empty domain passes although the pattern asks for at least one character, so the pattern is
// applied to non-empty text only. A refused domain ends Init before any field is copied, which is
// why the endpoint "e" stays absent.
TEST(ClientInit, DomainIdPattern) {
  struct Case {
    std::string domain;
    bool ok;
  } cases[] = {{"", true}, {"dom_1-A", true}, {"a.b", false}, {"a b", false}};
  for (const auto& c : cases) {
    Config config;
    config.SetDomainId(c.domain).SetEndpoint("e");
    Client client;
    base::Error err = client.Init(&config);
    EXPECT_EQ(!err, c.ok) << c.domain;
    if (!c.ok) {
      EXPECT_EQ(err.Text(), c.domain + " is not matched ^[a-zA-Z0-9_-]+$");
      EXPECT_FALSE(client.GetEndpoint().has_value()) << "nothing is stored";
    }
  }
}

TEST(ClientInit, CopiesFieldsAndMakesCredentials) {
  Config config;
  config.SetEndpoint("h")
      .SetProtocol("http")
      .SetDomainId("d")
      .SetNickname("n")
      .SetUserAgent("ua")
      .SetRefreshToken("r");
  auto [client, err] = NewClient(&config);
  ASSERT_FALSE(err);
  ASSERT_NE(client->GetAccessTokenCredential(), nullptr) << "a refresh token alone makes one";
  EXPECT_EQ(client->GetRefreshToken(), "r");
  EXPECT_EQ(client->GetEndpoint(), "h");
  EXPECT_EQ(client->GetProtocol(), "http");
  EXPECT_EQ(client->GetDomainId(), "d");
  EXPECT_EQ(client->GetNickname(), "n");
  EXPECT_EQ(client->GetClientUserAgent(), "ua");

  // A second Init replaces the copied fields, absent values included.
  Config other;
  ASSERT_FALSE(client->Init(&other));
  EXPECT_FALSE(client->GetEndpoint().has_value());
  EXPECT_NE(client->GetAccessTokenCredential(), nullptr) << "kept: the new config asks for none";
}

// The token is readable afterwards but the endpoint and domain are not: the credential is stored
// before its expiry is parsed, and the fields are copied only after that succeeds.
TEST(ClientInit, BadExpiryStoresTheCredentialButNoFields) {
  Config config;
  config.SetAccessToken("t").SetExpireTime("yesterday").SetEndpoint("h").SetDomainId("d");
  auto [client, err] = NewClient(&config);
  EXPECT_TRUE(err);
  ASSERT_NE(client->GetAccessTokenCredential(), nullptr);
  EXPECT_EQ(client->GetAccessToken().value(), "t");
  EXPECT_FALSE(client->GetEndpoint().has_value());
  EXPECT_FALSE(client->GetDomainId().has_value());
}

TEST(ClientInit, AccessKeyWithoutTypeSetsTheCallersType) {
  Config config;
  config.SetAccessKeyId("id").SetAccessKeySecret("secret");
  auto [client, err] = NewClient(&config);
  ASSERT_OK(err);
  // Init writes through the pointer it is given. A config without a type comes back as
  // "access_key", so a caller who reuses it starts from the changed value.
  EXPECT_EQ(config.Type, "access_key");
  ASSERT_NE(client->GetCredential(), nullptr);
  EXPECT_EQ(client->GetAccessKeyId().value(), "id");
  EXPECT_EQ(client->GetAccessKeySecret().value(), "secret");
}

TEST(ClientAccessors, PathnameAndUserAgent) {
  // An empty nickname counts as an absent one; otherwise the path would start with two slashes.
  EXPECT_EQ(Client::GetPathname("n", "/v2/file/get"), "/n/v2/file/get");
  EXPECT_EQ(Client::GetPathname("", "/v2/file/get"), "/v2/file/get");
  EXPECT_EQ(Client::GetPathname(std::nullopt, "/v2/file/get"), "/v2/file/get");

  const std::string base = vikutils::service::defaultUserAgent();
  Client client;
  EXPECT_EQ(client.GetUserAgent(), base);
  // AppendUserAgent puts a space before its text even when nothing was stored, and GetUserAgent
  // joins with a space of its own, hence the two spaces below.
  client.AppendUserAgent("x");
  EXPECT_EQ(client.GetClientUserAgent(), " x");
  EXPECT_EQ(client.GetUserAgent(), base + "  x");
  client.SetUserAgent("app/1.0");
  EXPECT_EQ(client.GetUserAgent(), base + " app/1.0");
  // Empty text counts as no user agent, so no trailing space follows the default one.
  client.SetUserAgent("");
  EXPECT_EQ(client.GetUserAgent(), base);
}

TEST(ClientAccessors, TokenSettersWithAndWithoutCredential) {
  Client none;
  none.SetAccessToken("t");
  none.SetRefreshToken("r");
  EXPECT_FALSE(none.SetExpireTime("2030-01-01T00:00:00Z"));
  EXPECT_EQ(none.GetAccessToken().value(), "");
  EXPECT_EQ(none.GetRefreshToken(), "");
  EXPECT_EQ(none.GetAccessTokenCredential(), nullptr) << "setters make no credential";

  Config config;
  config.SetAccessToken("t1").SetExpireTime("2030-01-01T00:00:00Z");
  auto [client, err] = NewClient(&config);
  ASSERT_FALSE(err);
  client->SetAccessToken("t2");
  EXPECT_EQ(client->GetAccessToken().value(), "t2");
  // Client::SetExpireTime drops the error of the core, so the unchanged expiry read on the next
  // line is the only sign that the text was refused.
  EXPECT_FALSE(client->SetExpireTime("not a time")) << "the client reports no error";
  EXPECT_EQ(client->GetExpireTime(), "2030-01-01T00:00:00Z");
  EXPECT_FALSE(client->SetExpireTime("2031-02-03T04:05:06Z"));
  EXPECT_EQ(client->GetExpireTime(), "2031-02-03T04:05:06Z");
}

TEST(ClientConfig, TextFormLeavesSecretsOut) {
  Config config;
  config.SetEndpoint("e")
      .SetClientSecret("cs")
      .SetAccessToken("at")
      .SetRefreshToken("rt")
      .SetSecurityToken("st")
      .SetAccessKeySecret("aks")
      .SetAccessKeyId("id");
  const std::string text = config.String();
  // The whole text is compared, so a secret that began to print would fail here. Of the seven
  // values set, only the endpoint and the access key ID may appear.
  EXPECT_EQ(text, "{\n   \"endpoint\": \"e\",\n   \"accessKeyId\": \"id\"\n}");
  EXPECT_EQ(config.GoString(), text);
}

TEST(RuntimeOptionMap, DefaultsOnlyForAbsentOptions) {
  RuntimeOptions empty;
  // With nothing set, the map still holds every option: 3 attempts, a backoff period of 1 and the
  // policy "no", with zero, false or empty text for the rest.
  EXPECT_EQ(*base::json::Write(vikcore::RuntimeOptionMap(RuntimeOptions::Info(), &empty)),
            R"({"backoff":{"period":1,"policy":"no"},"connectTimeout":0,"httpProxy":"",)"
            R"("httpsProxy":"","ignoreSSL":false,"localAddr":"","maxIdleConns":0,"noProxy":"",)"
            R"("readTimeout":0,"retry":{"maxAttempts":3,"retryable":false},"socks5NetWork":"",)"
            R"("socks5Proxy":""})");
  RuntimeOptions set;
  // Zero and empty text are set values, not absent ones: 0 attempts must not turn back into 3, nor
  // a period of 0 into 1, nor an empty policy into "no".
  set.SetMaxAttempts(0)
      .SetBackoffPeriod(0)
      .SetBackoffPolicy("")
      .SetAutoretry(true)
      .SetReadTimeout(50000)
      .SetConnectTimeout(10000)
      .SetHttpProxy("p")
      .SetIgnoreSSL(true);
  const auto map = vikcore::RuntimeOptionMap(RuntimeOptions::Info(), &set);
  EXPECT_EQ(*base::json::Write(*map.Find("retry")), R"({"maxAttempts":0,"retryable":true})");
  EXPECT_EQ(*base::json::Write(*map.Find("backoff")), R"({"period":0,"policy":""})");
  EXPECT_EQ(map.Find("readTimeout")->text(), "50000");
  EXPECT_EQ(map.Find("connectTimeout")->text(), "10000");
  EXPECT_EQ(map.Find("httpProxy")->text(), "p");
  EXPECT_TRUE(map.Find("ignoreSSL")->AsBool());
  EXPECT_TRUE(map.Find("retry")->Find("maxAttempts")->IsInteger());
}

TEST(Hosts, WordsGiveHostNames) {
  // The words "api" and "auth" put the domain before the host, "localhost" ignores the domain, and
  // an unknown word gives empty text.
  EXPECT_EQ(DefaultHost("api", "d"), "d." + ApiHost());
  EXPECT_EQ(ApiHost(), zelcredentials::service::DefaultApiHost()) << "one setting for both";
  EXPECT_EQ(DefaultHost("auth", "d"), "d." + std::string(kDefaultAuthHost));
  EXPECT_EQ(DefaultHost("localhost", "d"), "localhost");
  EXPECT_EQ(DefaultHost("nowhere", "d"), "");
}

}  // namespace
}  // namespace zelsdk::client
