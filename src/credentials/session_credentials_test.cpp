/*
 * Exercises the credentials that fetch short-lived keys: an instance role asks a metadata service,
 * while an assumed role and an RSA key pair ask a token service. The fixture points the
 * process-wide securityCredURL and hookDo at loopback fakes and puts the saved values back
 * afterwards. A typical test sets a reply, asks a credential for a value, then checks the keys or
 * the error text and how many requests reached the fake. Expiry is driven by moving clock_ rather
 * than by waiting. KeyPairTest adds key files made by the openssl command and a credential built
 * through NewCredential.
 */
#include "credentials/session_credentials.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>

#include "base/text/text.h"
#include "base/time/clock.h"
#include "credentials/credentials.h"
#include "credentials/do_action.h"
#include "credentials/endpoints.h"
#include "credentials/fake_services_test.h"
#include "credentials/request/common_request.h"
#include "credentials/utils/utils.h"
#include "support/assertions.h"

namespace credentials {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::Received;
using testing::Reply;
using testing::TempDir;

// The doubled braces are fmt's escape for literal ones. Arguments go in without JSON escaping, so
// a quote or backslash in one would spoil the body.
std::string qnbBody(std::string_view code, std::string_view id, std::string_view secret,
                    std::string_view token, std::string_view expiration) {
  return fmt::format(
      R"({{"Code":"{}","AccessKeyId":"{}","AccessKeySecret":"{}","SecurityToken":"{}","Expiration":"{}"}})",
      code, id, secret, token, expiration);
}

// The keys sit one level down, under Credentials, so a reply can be valid JSON and still lack the
// whole record.
std::string roleArnBody(std::string_view id, std::string_view secret, std::string_view token,
                        std::string_view expiration) {
  return fmt::format(
      R"({{"RequestId":"r","Credentials":{{"AccessKeyId":"{}","AccessKeySecret":"{}","SecurityToken":"{}","Expiration":"{}"}}}})",
      id, secret, token, expiration);
}

// There is no token field here, matching the key pair credential, whose security token is empty.
std::string keyPairBody(std::string_view id, std::string_view secret, std::string_view expiration) {
  return fmt::format(
      R"({{"SessionAccessKey":{{"SessionAccessKeyId":"{}","SessionAccessKeySecret":"{}","Expiration":"{}"}}}})",
      id, secret, expiration);
}

// `want` is the whole text, or its beginning when it ends with "...".
void expectErrorText(const std::string& text, const std::string& want) {
  // With want "fail: ..." the last three characters are cut and text must begin with "fail: ".
  // This leaves the JSON parser's own wording after the prefix unpinned.
  if (want.ends_with("...")) {
    EXPECT_TRUE(text.starts_with(want.substr(0, want.size() - 3))) << text;
  } else {
    EXPECT_EQ(text, want);
  }
}

// Fake metadata and token services on loopback. The token service is reached over https in
// production; the send seam takes such requests to the plain-HTTP fake and remembers the host
// they were meant for.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both globals are saved before either is replaced, because TearDown restores from these
    // copies.
    savedURL_ = securityCredURL;
    savedDo_ = hookDo;
    // The trailing slash matters: the role name is appended to it, and the bare URL is the one
    // that answers with the name.
    securityCredURL = metadata_.url("/latest/meta-data/pvk/security-credentials/");
    // The earlier hook is captured by value and called at the end, so requests are still really
    // sent. Calling hookDo there instead would enter this lambda again without end.
    hookDo = [this, next = savedDo_](base::http::Client& client, const base::Context& ctx,
                                     base::http::Request req) {
      if (req.url.starts_with("https://")) {
        size_t path = req.url.find('/', 8);
        {
          // The lock covers only the push. Holding it across next would make concurrent requests
          // wait for one another.
          std::lock_guard lock(mu_);
          stsHosts_.push_back(req.url.substr(8, path - 8));
        }
        // Only the URL changes. The headers stay as the credential set them, so a test can still
        // check the Host header.
        req.url = sts_.url(req.url.substr(path));
      }
      return next(client, ctx, std::move(req));
    };
  }
  void TearDown() override {
    securityCredURL = savedURL_;
    hookDo = savedDo_;
  }

  // The expiry `lifetime` from the fake clock's now, in the services' form.
  std::string expiresIn(std::chrono::seconds lifetime) {
    // The clock is read at the call, so a body built before an Advance carries the earlier expiry.
    return utils::FormatISO8601(clock_.Now() + lifetime);
  }
  // Returns a copy made under the lock, so the caller can read it while requests are still
  // arriving.
  std::vector<std::string> stsHosts() {
    std::lock_guard lock(mu_);
    return stsHosts_;
  }
  // A lifetime of 0 asks for the default of 3600 seconds. The session name holds a space and an
  // asterisk so that the signature check also covers characters that need care in encoding.
  std::shared_ptr<PVKRoleArnCredential> roleArn(int64_t lifetime = 0, std::string policy = "") {
    return std::make_shared<PVKRoleArnCredential>("AKID", "long-term-secret", "arn:role/web",
                                                  "session a*b", std::move(policy), lifetime,
                                                  std::nullopt, clock_);
  }

  base::FakeClock clock_;
  FakeService metadata_;
  FakeService sts_;

 private:
  std::string savedURL_;
  DoFunc savedDo_;
  std::mutex mu_;  // guards stsHosts_
  std::vector<std::string> stsHosts_;
};

// ---- instance role ----

TEST_F(SessionTest, InstanceRoleRenewsAt95PercentAndServesValidKeysWhileRenewalFails) {
  // With a lifetime of 3600 s and a scale of 0.95, renewal is due at 3600 * 0.95 = 3420 s. The
  // steps below stand just before that point, on it, between it and the expiry, and on the expiry
  // itself.
  metadata_.SetReply(200, qnbBody("Success", "id-1", "secret-1", "token-1", expiresIn(3600s)));
  QnbPVKRoleCredential cred("web", 0.95, std::nullopt, clock_);

  EXPECT_EQ(cred.GetAccessKeyId().value(), "id-1");
  EXPECT_EQ(cred.GetAccessKeySecret().value(), "secret-1");
  EXPECT_EQ(cred.GetSecurityToken().value(), "token-1");
  // One request served all three getters. ASSERT is needed because the next line indexes the first
  // entry.
  ASSERT_EQ(metadata_.count(), 1u);
  EXPECT_EQ(metadata_.received()[0].path, "/latest/meta-data/pvk/security-credentials/web");

  clock_.Advance(3419s);
  EXPECT_EQ(cred.GetAccessKeyId().value(), "id-1");
  EXPECT_EQ(metadata_.count(), 1u) << "not due before 3420 s";

  metadata_.SetReply(500, "metadata down");
  clock_.Advance(1s);
  EXPECT_EQ(cred.GetAccessKeyId().value(), "id-1") << "a failed renewal serves the valid keys";
  EXPECT_EQ(metadata_.count(), 2u);
  // A failed renewal does not put off the next one: this use tries again, which makes the third
  // request.
  clock_.Advance(60s);  // 3480 s
  EXPECT_EQ(cred.GetAccessKeySecret().value(), "secret-1");
  EXPECT_EQ(metadata_.count(), 3u);

  // 3419 + 1 + 60 + 120 = 3600. The exact moment of expiry already counts as too late, so the
  // renewal error now reaches the caller.
  clock_.Advance(120s);  // 3600 s: the keys' lifetime is over
  auto id = cred.GetAccessKeyId();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(),
            "refresh Qnb sts token err: httpStatus: 500, message = metadata down");

  // An error is not kept either: the next use fetches again and takes the new keys.
  metadata_.SetReply(200, qnbBody("Success", "id-2", "secret-2", "token-2", expiresIn(3600s)));
  EXPECT_EQ(cred.GetAccessKeyId().value(), "id-2");
}

TEST_F(SessionTest, InstanceRoleScaleOutsideZeroToOneMeans95Percent) {
  struct Case {
    double scale;
    std::chrono::seconds due;
  } cases[] = {{0, 3420s}, {1, 3420s}, {-0.5, 3420s}, {1.5, 3420s}, {0.5, 1800s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    metadata_.SetReply(200, qnbBody("Success", "id", "secret", "token", expiresIn(3600s)));
    // The clock runs on from case to case, so each one measures from its own start.
    const base::Clock::SystemTime start = clock_.Now();
    QnbPVKRoleCredential cred("web", c.scale, std::nullopt, clock_);
    ASSERT_TRUE(cred.GetAccessKeyId());
    // The fake's count adds up over all cases, hence the comparison with a value taken after the
    // first fetch.
    const size_t fetched = metadata_.count();
    clock_.SetNow(start + c.due - 1s);
    ASSERT_TRUE(cred.GetAccessKeyId());
    EXPECT_EQ(metadata_.count(), fetched);
    // Renewal gets the same body again. Even at 3420 s its keys have 180 s left, so the getter
    // still succeeds.
    clock_.SetNow(start + c.due);
    ASSERT_TRUE(cred.GetAccessKeyId());
    EXPECT_EQ(metadata_.count(), fetched + 1);
  }
}

TEST_F(SessionTest, InstanceRoleLooksUpItsNameOnceAndEscapesIt) {
  // An answer function is used because the two paths need different replies, and because the
  // expiry has to be worked out afresh for the second fetch.
  metadata_.SetAnswer([this](const Received& r) {
    if (r.path == "/latest/meta-data/pvk/security-credentials/") return Reply{200, "web role"};
    return Reply{200, qnbBody("Success", "id", "secret", "token", expiresIn(3600s))};
  });
  QnbPVKRoleCredential cred("", 0, std::nullopt, clock_);
  ASSERT_TRUE(cred.GetAccessKeyId());
  // 3500 s is past the renewal point of 3420 s, so this use fetches keys again: one name lookup
  // and two key fetches make three requests.
  clock_.Advance(3500s);
  ASSERT_TRUE(cred.GetAccessKeyId());
  auto received = metadata_.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].path, "/latest/meta-data/pvk/security-credentials/");
  // A space separates the parts of an HTTP request line, so the name arrives whole only if it was
  // escaped on the way.
  EXPECT_EQ(received[1].path, "/latest/meta-data/pvk/security-credentials/web role");
  EXPECT_EQ(received[2].path, received[1].path) << "the learnt name is reused";

  // A new credential has no learnt name, so its first request is the lookup. A failure there is
  // reported in the same form as a failed key fetch.
  QnbPVKRoleCredential unnamed("", 0, std::nullopt, clock_);
  metadata_.SetReply(404, "no role");
  auto id = unnamed.GetAccessKeyId();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "refresh Qnb sts token err: httpStatus: 404, message = no role");
}

TEST_F(SessionTest, InstanceRoleRefusesBadReplies) {
  const std::string exp = expiresIn(3600s);
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // the whole text, or its beginning when it ends with "..."
  } cases[] = {
      {"not JSON", "<html>", "refresh Qnb sts token err: Json Unmarshal fail: ..."},
      {"an array", "[1]", "refresh Qnb sts token err: Json Unmarshal fail: ..."},
      {"a number for a text", R"({"Code":5})",
       "refresh Qnb sts token err: Json Unmarshal fail: ..."},
      {"null", "null", "refresh Qnb sts token err: Code is not Success"},
      {"code in lower case", qnbBody("success", "id", "s", "t", exp),
       "refresh Qnb sts token err: Code is not Success"},
      {"empty secret", qnbBody("Success", "AK1", "", "hidden-token", exp),
       "refresh Qnb sts token err: AccessKeyId: AK1, AccessKeySecret: <empty>, SecurityToken: "
       "<redacted>, Expiration: " +
           exp},
      {"empty token", qnbBody("Success", "AK1", "hidden-secret", "", ""),
       "refresh Qnb sts token err: AccessKeyId: AK1, AccessKeySecret: <redacted>, SecurityToken: "
       "<empty>, Expiration: "},
      {"expiration not UTC", qnbBody("Success", "id", "s", "t", "2030-01-01T00:00:00+01:00"),
       "cannot parse time ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    metadata_.SetReply(200, c.body);
    // A new credential for each case keeps one reply from influencing the next.
    QnbPVKRoleCredential cred("web", 0, std::nullopt, clock_);
    auto id = cred.GetAccessKeyId();
    ASSERT_FALSE(id);
    const std::string text = id.error().Text();
    expectErrorText(text, c.error);
    // Secrets and tokens in the table start with "hidden", so a single search finds a leak of
    // either one.
    EXPECT_EQ(text.find("hidden"), std::string::npos) << "no secret in an error text";
  }
}

TEST_F(SessionTest, AnUnparsableExpirationFetchesAgainOnEveryUse) {
  // Every field is filled in, so only the parsing of the expiry can fail. Keys without a readable
  // expiry are not kept, and the second use therefore makes a second request.
  metadata_.SetReply(200, qnbBody("Success", "id", "s", "t", "soon"));
  QnbPVKRoleCredential cred("web", 0, std::nullopt, clock_);
  EXPECT_FALSE(cred.GetAccessKeyId());
  EXPECT_FALSE(cred.GetAccessKeyId());
  EXPECT_EQ(metadata_.count(), 2u);
}

// ---- assumed role ----

TEST_F(SessionTest, RoleArnSendsASignedAssumeRoleRequest) {
  sts_.SetReply(200, roleArnBody("STS.id", "sts-secret", "sts-token", expiresIn(3600s)));
  auto cred = roleArn(0, "{\"Statement\":[]}");
  EXPECT_EQ(cred->GetAccessKeyId().value(), "STS.id");
  EXPECT_EQ(cred->GetAccessKeySecret().value(), "sts-secret");
  EXPECT_EQ(cred->GetSecurityToken().value(), "sts-token");
  EXPECT_EQ(cred->GetBearerToken(), "");

  auto received = sts_.received();
  ASSERT_EQ(received.size(), 1u);
  // The host is taken from the seam's record, because the URL that reached the fake names the
  // loopback address.
  EXPECT_EQ(stsHosts(), std::vector<std::string>{std::string(kStsEndpoint)});
  EXPECT_EQ(received[0].headers.find("Host")->second, kStsEndpoint);
  EXPECT_EQ(received[0].headers.find("Accept-Encoding")->second, "identity");
  // Work on a copy, since the signature and the nonce are taken out before the exact comparison.
  // What remains must match in full, so a missing or an extra parameter fails the test.
  auto params = received[0].params;
  const std::string signature = params["Signature"];
  params.erase("Signature");
  const std::string nonce = params["SignatureNonce"];
  // The nonce differs from request to request, so only its form is checked. FullMatch anchors the
  // pattern at both ends.
  EXPECT_TRUE(RE2::FullMatch(nonce, "[0-9a-f]{32}")) << nonce;
  params.erase("SignatureNonce");
  EXPECT_EQ(params, (std::map<std::string, std::string>{
                        {"AccessKeyId", "AKID"},
                        {"Action", "AssumeRole"},
                        {"DurationSeconds", "3600"},
                        {"Format", "JSON"},
                        {"Policy", "{\"Statement\":[]}"},
                        {"RoleArn", "arn:role/web"},
                        {"RoleSessionName", "session a*b"},
                        {"SignatureMethod", "HMAC-SHA1"},
                        {"SignatureVersion", "1.0"},
                        {"Timestamp", utils::FormatISO8601(clock_.Now())},
                        {"Version", "2015-04-01"},
                    }));
  // The service's own check: the signature over what arrived, under the secret and "&".
  auto check = request::NewCommonRequest();
  check.Method = "GET";
  check.QueryParams = received[0].params;
  // A signature cannot cover itself, so it has to go before the string to sign is rebuilt.
  check.QueryParams.erase("Signature");
  EXPECT_EQ(signature, utils::ShaHmac1(check.BuildStringToSign(), "long-term-secret&"));
}

TEST_F(SessionTest, RoleArnFailsOnAFailedRenewalEvenWithValidKeys) {
  sts_.SetReply(200, roleArnBody("STS.id", "sts-secret", "sts-token", expiresIn(3600s)));
  auto cred = roleArn();
  ASSERT_TRUE(cred->GetAccessKeyId());
  // At 3420 s of 3600 the keys are due but have 180 s left. The instance role would serve them
  // here; this kind returns the renewal error instead.
  clock_.Advance(3420s);
  sts_.SetReply(500, "boom");
  auto id = cred->GetAccessKeyId();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "refresh RoleArn sts token err: httpStatus: 500, message = boom");
  EXPECT_EQ(sts_.count(), 2u);
  EXPECT_EQ(sts_.received()[0].params.count("Policy"), 0u) << "an empty policy is not sent";
}

TEST_F(SessionTest, RoleArnRefusesBadReplies) {
  const std::string exp = expiresIn(3600s);
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  } cases[] = {
      {"not JSON", "{", "refresh RoleArn sts token err: Json.Unmarshal fail: ..."},
      {"credentials not a record", R"({"Credentials":"x"})",
       "refresh RoleArn sts token err: Json.Unmarshal fail: ..."},
      {"no credentials", R"({"RequestId":"r"})",
       "refresh RoleArn sts token err: Credentials is empty"},
      {"null", "null", "refresh RoleArn sts token err: Credentials is empty"},
      {"empty expiration", roleArnBody("STS.id", "hidden-secret", "hidden-token", ""),
       "refresh RoleArn sts token err: AccessKeyId: STS.id, AccessKeySecret: <redacted>, "
       "SecurityToken: <redacted>, Expiration: "},
      {"empty id", roleArnBody("", "", "hidden-token", exp),
       "refresh RoleArn sts token err: AccessKeyId: , AccessKeySecret: <empty>, SecurityToken: "
       "<redacted>, Expiration: " +
           exp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sts_.SetReply(200, c.body);
    // The credential is a temporary with nothing fetched before, so every case sends its own
    // request.
    auto id = roleArn()->GetAccessKeyId();
    ASSERT_FALSE(id);
    const std::string text = id.error().Text();
    expectErrorText(text, c.error);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    // The long-term secret signs the request and does not appear in the reply, so it needs a
    // search of its own.
    EXPECT_EQ(text.find("long-term-secret"), std::string::npos);
  }
}

TEST_F(SessionTest, SessionLifetimeMustLieBetween15MinutesAndAnHour) {
  struct Case {
    int64_t lifetime;
    std::string sent;  // DurationSeconds sent; empty: refused before sending
  } cases[] = {{899, ""}, {3601, ""}, {900, "900"}, {3600, "3600"}, {0, "3600"}, {-5, "3600"}};
  // Both kinds of credential share this fake, so the Action parameter decides which shape of body
  // to return.
  sts_.SetAnswer([this](const Received& r) {
    return Reply{200, r.params.at("Action") == "AssumeRole"
                          ? roleArnBody("id", "s", "t", expiresIn(3600s))
                          : keyPairBody("id", "s", expiresIn(3600s))};
  });
  TempDir dir;
  // This needs the openssl command on the path. Its output is discarded, so the exit status is the
  // only sign of failure.
  ASSERT_EQ(std::system(fmt::format("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 "
                                    "-out '{}/key.pem' >/dev/null 2>&1",
                                    dir.path().string())
                            .c_str()),
            0);
  auto key = readPrivateKeyFile((dir.path() / "key.pem").string());
  ASSERT_TRUE(key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lifetime);
    const size_t before = sts_.count();
    // The order counts: the assumed role sends first, so its request is at index before and the
    // key pair's at before + 1.
    auto assumed = roleArn(c.lifetime)->GetAccessKeyId();
    auto paired =
        RsaKeyPairCredential(*key, "pk-1", c.lifetime, std::nullopt, clock_).GetAccessKeyId();
    if (c.sent.empty()) {
      ASSERT_FALSE(assumed);
      ASSERT_FALSE(paired);
      EXPECT_EQ(
          assumed.error().Text(),
          "[InvalidParam]:Assume Role session duration should be in the range of 15min - 1Hr");
      EXPECT_EQ(paired.error().Text(),
                "[InvalidParam]:Key Pair session duration should be in the range of 15min - 1Hr");
      EXPECT_EQ(sts_.count(), before) << "nothing is sent";
      continue;
    }
    ASSERT_OK(assumed);
    ASSERT_OK(paired);
    auto received = sts_.received();
    ASSERT_EQ(received.size(), before + 2);
    EXPECT_EQ(received[before].params.at("DurationSeconds"), c.sent);
    EXPECT_EQ(received[before + 1].params.at("DurationSeconds"), c.sent);
  }
}

TEST_F(SessionTest, OneRenewalAtATimeAndEveryThreadGetsItsKeys) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  constexpr int kThreads = 8;
  sts_.SetAnswer([&](const Received&) {
    // Hold the first reply until every thread has asked, so that they all find the keys due.
    std::unique_lock lock(mu);
    // The limit of 5 s lets the test fail on its counts instead of hanging if some thread does not
    // get this far.
    cv.wait_for(lock, 5s, [&] { return entered == kThreads; });
    return Reply{200, roleArnBody("STS.id", "sts-secret", "sts-token", expiresIn(3600s))};
  });
  auto cred = roleArn();
  std::atomic<int> good{0};
  {
    // The inner scope ends by joining the threads, as jthread does on destruction, so the totals
    // below are final.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        {
          // The counter changes under the mutex that the waiting reply holds while testing it, so
          // the wake-up cannot be missed.
          std::lock_guard lock(mu);
          ++entered;
        }
        cv.notify_all();
        auto id = cred->GetAccessKeyId();
        auto secret = cred->GetAccessKeySecret();
        // good is atomic because the threads add to it without holding mu.
        if (id && *id == "STS.id" && secret && *secret == "sts-secret") ++good;
      });
    }
  }
  EXPECT_EQ(good.load(), kThreads);
  // A single request means that the other seven threads waited for the renewal under way and took
  // its keys.
  EXPECT_EQ(sts_.count(), 1u);
}

// ---- key pair ----

class KeyPairTest : public SessionTest {
 protected:
  void SetUp() override {
    // The base comes first, since it installs the seam that takes token requests to the fake.
    SessionTest::SetUp();
    // With an empty directory the names below would be relative, and the keys would land in the
    // working directory.
    ASSERT_FALSE(dir_.path().empty());
    key_ = (dir_.path() / "key.pem").string();
    pub_ = (dir_.path() / "pub.pem").string();
    // The && gives one exit status for both commands. The public key is derived from the private
    // one, so it can verify what that key signs.
    ASSERT_EQ(
        std::system(fmt::format("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 "
                                "-out '{0}' >/dev/null 2>&1 && openssl pkey -in '{0}' -pubout "
                                "-out '{1}' >/dev/null 2>&1",
                                key_, pub_)
                        .c_str()),
        0);
    // Building from a Config also tests that the factory passes on the key file, key id and host.
    // It is not given clock_, so this credential does not follow the fake time.
    auto cred = NewCredential(Config()
                                  .SetType("rsa_key_pair")
                                  .SetPrivateKeyFile(key_)
                                  .SetPublicKeyId("pk-1")
                                  .SetHost("sts.regional.test"));
    ASSERT_OK(cred);
    cred_ = *cred;
  }

  TempDir dir_;
  std::string key_;
  std::string pub_;
  std::shared_ptr<Credential> cred_;
};

TEST_F(KeyPairTest, SendsARequestSignedWithThePrivateKeyToTheConfiguredHost) {
  EXPECT_EQ(cred_->GetSecurityToken().value(), "");
  EXPECT_EQ(sts_.count(), 0u) << "the key pair has no security token and fetches nothing for it";

  sts_.SetReply(200, keyPairBody("session-id", "session-secret", utils::GetTimeInFormatISO8601()));
  EXPECT_EQ(cred_->GetAccessKeyId().value(), "session-id");
  auto received = sts_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(stsHosts(), std::vector<std::string>{"sts.regional.test"});
  auto params = received[0].params;
  EXPECT_EQ(params["AccessKeyId"], "pk-1");
  EXPECT_EQ(params["Action"], "GenerateSessionAccessKey");
  EXPECT_EQ(params["SignatureMethod"], "SHA256withRSA");
  EXPECT_EQ(params["SignatureType"], "PRIVATEKEY");
  EXPECT_EQ(params.count("RoleArn"), 0u);

  // openssl checks the signature over the string to sign that the service rebuilds.
  auto check = request::NewCommonRequest();
  check.Method = "GET";
  check.QueryParams = params;
  check.QueryParams.erase("Signature");
  // The signature travels as Base64 text, while openssl expects the raw bytes in a file.
  auto raw = base::text::Base64Decode(params["Signature"]);
  ASSERT_TRUE(raw);
  std::string data = dir_.Write("signed.txt", check.BuildStringToSign());
  std::string sig = dir_.Write("sig.bin", *raw);
  // openssl exits with 0 only if the signature matches the data under pub_.
  EXPECT_EQ(
      std::system(
          fmt::format("openssl dgst -sha256 -verify '{}' -signature '{}' '{}' >/dev/null 2>&1",
                      pub_, sig, data)
              .c_str()),
      0);
}

TEST_F(KeyPairTest, RefusesBadReplies) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {"refused", 403, "denied", "refresh KeyPair err: httpStatus: 403, message = denied"},
      {"not JSON", 200, "nope", "refresh KeyPair err: Json Unmarshal fail: ..."},
      {"no session key", 200, "{}", "refresh KeyPair err: SessionAccessKey is empty"},
      {"empty secret", 200, keyPairBody("sid", "", "2030-01-01T00:00:00Z"),
       "refresh KeyPair err: SessionAccessKeyId: sid, SessionAccessKeySecret: <empty>, Expiration: "
       "2030-01-01T00:00:00Z"},
      {"empty expiration", 200, keyPairBody("sid", "hidden-secret", ""),
       "refresh KeyPair err: SessionAccessKeyId: sid, SessionAccessKeySecret: <redacted>, "
       "Expiration: "},
  };
  // All cases share cred_. Each reply is refused and leaves no keys behind, so the next case has
  // to fetch and meets its own reply.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sts_.SetReply(c.status, c.body);
    auto secret = cred_->GetAccessKeySecret();
    ASSERT_FALSE(secret);
    const std::string text = secret.error().Text();
    expectErrorText(text, c.error);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
  }
}

TEST_F(KeyPairTest, AKeyThatCannotSignFailsBeforeSending) {
  // The constructor cannot report an unusable key, so the error appears on first use, when the
  // request is to be signed.
  RsaKeyPairCredential broken("bm90IGEga2V5\n", "pk-1", 0, std::nullopt, clock_);
  auto id = broken.GetAccessKeyId();
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Text().starts_with("private key is not a PKCS #8 key"))
      << id.error().Text();
  EXPECT_EQ(sts_.count(), 0u);
}

}  // namespace
}  // namespace credentials
