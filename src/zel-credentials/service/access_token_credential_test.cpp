/*
 * Drives the credential against an HTTPS token endpoint on loopback under a fixed clock. SetUp
 * resets the shared server, pins hookNow to kNow and points the two callbacks at recording
 * vectors; TearDown puts the defaults back. A typical test makes a credential whose expiry lies a
 * few seconds from kNow, calls GetAccessToken and compares the returned token, the stored fields,
 * the request count and the recorded callbacks. The server can hold a reply back, which lets a
 * test look at the credential while a refresh is under way.
 */
#include "zel-credentials/service/access_token_credential.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "base/time/time.h"
#include "support/assertions.h"
#include "support/test_ca.h"
#include "support/test_server.h"
#include "vik/client_pool.h"
#include "vik/runtime.h"

namespace zelcredentials::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kNow = 1704067200;  // 2024-01-01T00:00:00Z, the injected clock
// The expiry lies years after kNow, so a credential that has stored this reply is outside the
// refresh window and its next call sends nothing.
const char* const kGoodReply =
    R"({"access_token":"new-at","refresh_token":"new-rt","expire_time":"2030-01-01T00:00:00Z"})";

std::string rfc3339(int64_t seconds) { return base::FormatRFC3339Nano(base::UnixTime{seconds, 0}); }

// The token endpoint on loopback TLS: counts requests, records the last one and answers with
// the configured reply; `hold` keeps replies back until released.
class TokenServer {
 public:
  // Kept out of a constructor because the ASSERT macros return from the enclosing function, which
  // therefore has to return void.
  void Start() {
    const auto& pki = testsupport::TestPki();
    ASSERT_TRUE(pki.ok) << "the openssl command could not make test certificates";
    server_ = std::make_unique<testsupport::TestServer>(
        std::make_unique<httplib::SSLServer>(pki.server_cert.c_str(), pki.server_key.c_str()),
        testsupport::TestServer::Connections::OneRequestEach);
    ASSERT_TRUE(server_->server().is_valid());
    server_->server().Post("/v2/oauth/token",
                           [this](const httplib::Request& req, httplib::Response& res) {
                             // The wait below gives the lock up while a reply is held, so the test
                             // thread can still call requests(), Reply() or Release().
                             std::unique_lock lock(mu_);
                             ++requests_;
                             lastBody_ = req.body;
                             lastHeaders_ = req.headers;
                             // Signalled after the request is recorded, so a test woken in
                             // WaitForRequests finds the count, body and headers complete.
                             cv_.notify_all();
                             cv_.wait(lock, [this] { return !hold_; });
                             // Read after the wait: a Reply() made during a hold still decides
                             // this answer.
                             res.status = status_;
                             res.set_content(body_, "application/json");
                           });
    server_->Start();
  }
  // Releases first, since a handler still waiting on hold_ could keep the server from shutting
  // down.
  void Stop() {
    Release();
    server_.reset();
  }

  int port() const { return server_->port(); }
  std::string endpoint() const { return server_->host(); }

  // Also restores status 200 and kGoodReply, so a test that wants another answer has to call
  // Reply() after this.
  void Reset() {
    std::lock_guard lock(mu_);
    requests_ = 0;
    status_ = 200;
    body_ = kGoodReply;
    hold_ = false;
    lastBody_.clear();
    lastHeaders_.clear();
  }
  void Reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Affects requests whose handler has not yet passed its wait, so call it before the refresh
  // starts.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Returns false after 10 seconds, so a request that never comes fails the test instead of
  // hanging it. The test is "at least n", so a further request arriving before the wake-up does no
  // harm.
  bool WaitForRequests(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return requests_ >= n; });
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string lastBody() {
    std::lock_guard lock(mu_);
    return lastBody_;
  }
  std::string lastHeader(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = lastHeaders_.find(name);
    return it == lastHeaders_.end() ? "<none>" : it->second;
  }

 private:
  // Guards everything below; cv_ signals new requests and the release of held replies.
  std::mutex mu_;
  std::condition_variable cv_;
  int requests_ = 0;
  int status_ = 200;
  std::string body_ = kGoodReply;
  bool hold_ = false;
  std::string lastBody_;
  httplib::Headers lastHeaders_;
  std::unique_ptr<testsupport::TestServer> server_;  // last: stopped first
};

class AccessTokenCredentialTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Trusted roots of every TLS client made in this process (pooled clients outlive a suite).
    setenv("SSL_CERT_FILE", testsupport::TestPki().ca_file.c_str(), 1);
    // One server serves the whole suite, so whatever a test leaves in it must be cleared by the
    // Reset() in SetUp.
    server_ = new TokenServer;
    server_->Start();
  }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    server_->Reset();
    hookNow = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
    RefreshCallbackFn = [this](const std::string& rt, const std::string& at,
                               const std::string& exp) {
      // The callbacks run on the thread that called GetAccessToken, which need not be the test's
      // own thread.
      std::lock_guard lock(cbMu_);
      refreshed_.emplace_back(rt, at, exp);
    };
    RefreshFailCallbackFn = [this](const base::Error& err) {
      std::lock_guard lock(cbMu_);
      failures_.push_back(err);
    };
  }
  void TearDown() override {
    // The lambdas from SetUp capture this fixture, which is destroyed after the test; left in
    // place, they would be called with a dangling pointer.
    RefreshCallbackFn = [](const std::string&, const std::string&, const std::string&) {};
    RefreshFailCallbackFn = [](const base::Error&) {};
    hookNow = [] { return std::chrono::system_clock::now(); };
  }

  // A credential at the test server whose token expires `secondsAhead` from the clock.
  std::shared_ptr<AccessTokenCredential> credential(
      int64_t secondsAhead, std::optional<std::string> refreshToken = "old-rt") {
    // The endpoint is set, so DomainId plays no part in choosing the host.
    auto [c, err] = NewAccessTokenCredential(Config{.AccessToken = "old-at",
                                                    .RefreshToken = std::move(refreshToken),
                                                    .Endpoint = server_->endpoint(),
                                                    .DomainId = "d1",
                                                    .ClientId = "cid",
                                                    .ClientSecret = "csecret",
                                                    .ExpireTime = rfc3339(kNow + secondsAhead)});
    // EXPECT and not ASSERT, because this function returns a value.
    EXPECT_OK(err);
    return c;
  }

  // Compares the four fields that a successful refresh writes. The expected values repeat those in
  // credential(), so the two must be changed together.
  static void expectUnchanged(const AccessTokenCredential& c, int64_t secondsAhead) {
    auto s = c.Snapshot();
    EXPECT_EQ(s.AccessToken, "old-at");
    EXPECT_EQ(s.RefreshToken, "old-rt");
    EXPECT_EQ(s.ExpireTime, kNow + secondsAhead);
    EXPECT_EQ(s.ExpireTimeRaw, rfc3339(kNow + secondsAhead));
  }

  static TokenServer* server_;
  // Guards what the callbacks record.
  std::mutex cbMu_;
  std::vector<std::tuple<std::string, std::string, std::string>> refreshed_;
  std::vector<base::Error> failures_;
};

TokenServer* AccessTokenCredentialTest::server_ = nullptr;

// Pins both sides of the limit: 5 seconds ahead refreshes, 6 does not. The other rows show that a
// past expiry counts as close, and that without a refresh token or a known expiry the old token is
// handed out as it is.
TEST_F(AccessTokenCredentialTest, RefreshesOnlyInsideTheWindow) {
  struct Case {
    const char* name;
    std::optional<int64_t> secondsAhead;  // absent: no expiry known
    std::optional<std::string> refreshToken;
    bool refreshes;
  };
  const Case cases[] = {
      {"5 s ahead", 5, "old-rt", true},
      {"6 s ahead", 6, "old-rt", false},
      {"already past", -100, "old-rt", true},
      {"past without refresh token", -100, std::nullopt, false},
      {"past with empty refresh token", -100, "", false},
      {"no expiry", std::nullopt, "old-rt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Reset();
    auto [cred, err] = NewAccessTokenCredential(Config{
        .AccessToken = "old-at", .RefreshToken = c.refreshToken, .Endpoint = server_->endpoint()});
    ASSERT_FALSE(err);
    // The row without an expiry must skip the call, because SetExpireTime treats an absent text as
    // empty and returns an error.
    if (c.secondsAhead) {
      ASSERT_FALSE(cred->SetExpireTime(rfc3339(kNow + *c.secondsAhead)));
    }
    // Depends on the time alone: the past rows without a usable refresh token expect true here and
    // yet no request below.
    EXPECT_EQ(cred->needUpdateCredential(), c.secondsAhead && *c.secondsAhead <= 5);

    auto token = cred->GetAccessToken();
    ASSERT_OK(token);
    EXPECT_EQ(*token, c.refreshes ? "new-at" : "old-at");
    EXPECT_EQ(server_->requests(), c.refreshes ? 1 : 0);
    if (c.refreshes) {
      auto s = cred->Snapshot();
      EXPECT_EQ(s.RefreshToken, "new-rt");
      EXPECT_EQ(s.ExpireTimeRaw, "2030-01-01T00:00:00Z");
      EXPECT_EQ(s.ExpireTime, base::ParseRFC3339("2030-01-01T00:00:00Z")->seconds);
      // The new expiry is far away: the next call hands out the new token without a request.
      EXPECT_EQ(*cred->GetAccessToken(), "new-at");
      EXPECT_EQ(server_->requests(), 1);
    }
  }
  std::lock_guard lock(cbMu_);
  // The server reset in the loop does not clear the recorded callbacks, so this counts over all
  // six rows: the 5 s row and the past row with "old-rt" give one entry each.
  ASSERT_EQ(refreshed_.size(), 2u);
  EXPECT_EQ(refreshed_[0], std::make_tuple("new-rt", "new-at", "2030-01-01T00:00:00Z"));
  EXPECT_TRUE(failures_.empty());
}

// Separates two kinds of nothing: a null credential gives a present but empty text, while a
// credential without a token gives an absent one.
TEST_F(AccessTokenCredentialTest, NoCredentialAndNoTokenGiveNoError) {
  auto none = GetAccessToken(nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");

  auto [cred, err] = NewAccessTokenCredential(Config{});
  ASSERT_FALSE(err);
  auto token = cred->GetAccessToken();
  ASSERT_TRUE(token.has_value());
  EXPECT_FALSE(token->has_value());
}

// The rows fail at different stages of refreshAccessToken: the status, the missing expiry, the
// kind of a member, the JSON syntax and the kind of the whole reply. Whatever the stage, the error
// must reach the caller and the callback once, and the stored fields must stay.
TEST_F(AccessTokenCredentialTest, FailedRefreshKeepsTheCredential) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string wantError;  // exact text; empty: any
  };
  // The missing-expiry row takes its text from the parser itself, so a change of the parser's
  // wording does not break the test.
  const Case cases[] = {
      {"401 body is the error", 401, "invalid refresh token", "invalid refresh token"},
      {"missing expiry", 200, R"({"access_token":"a","refresh_token":"r"})",
       base::ParseRFC3339("").error().Text()},
      {"expiry of the wrong kind", 200,
       R"({"access_token":"a","refresh_token":"r","expire_time":5})", ""},
      {"not JSON", 200, "<html>", ""},
      {"JSON that is not an object", 200, "[1]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Reset();
    server_->Reply(c.status, c.body);
    {
      // SetUp runs once per test, not per row, so the records are cleared here. The inner block
      // frees cbMu_ before GetAccessToken, whose callbacks lock it on this same thread and would
      // otherwise deadlock.
      std::lock_guard lock(cbMu_);
      failures_.clear();
      refreshed_.clear();
    }
    // 3 seconds ahead is inside the 5-second window, so the call does attempt a refresh.
    auto cred = credential(3);
    auto token = cred->GetAccessToken();
    ASSERT_FALSE(token.has_value());
    if (!c.wantError.empty()) {
      EXPECT_EQ(token.error().Text(), c.wantError);
    }
    expectUnchanged(*cred, 3);
    std::lock_guard lock(cbMu_);
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0], token.error());
    EXPECT_TRUE(refreshed_.empty());
  }
}

TEST_F(AccessTokenCredentialTest, SendFailureCarriesNoSecret) {
  // Nothing listens on port 1.
  auto [cred, err] = NewAccessTokenCredential(Config{.AccessToken = "old-at",
                                                     .RefreshToken = "rt-secret-value",
                                                     .Endpoint = "127.0.0.1:1",
                                                     .ClientSecret = "client-secret-value",
                                                     .ExpireTime = rfc3339(kNow)});
  ASSERT_FALSE(err);
  auto token = cred->GetAccessToken();
  ASSERT_FALSE(token.has_value());
  // The refresh token and client secret were in the form body, and the access token was stored
  // beside them. The error text goes to the caller and to the failure callback, so none of the
  // three may appear in it.
  const std::string text = token.error().Text();
  EXPECT_EQ(text.find("rt-secret-value"), std::string::npos) << text;
  EXPECT_EQ(text.find("client-secret-value"), std::string::npos) << text;
  EXPECT_EQ(text.find("old-at"), std::string::npos) << text;
  std::lock_guard lock(cbMu_);
  // A failure with no reply at all is reported to the callback as well.
  EXPECT_EQ(failures_.size(), 1u);
}

// An empty access token is a successful exchange for refreshAccessToken, so the success callback
// fires, but GetAccessToken refuses to store the pair and the credential keeps all its old values.
TEST_F(AccessTokenCredentialTest, EmptyTokenGivesEmptyTextAndNoError) {
  server_->Reply(200,
                 R"({"access_token":"","refresh_token":"r","expire_time":"2030-01-01T00:00:00Z"})");
  auto cred = credential(1);
  auto token = cred->GetAccessToken();
  ASSERT_OK(token);
  EXPECT_EQ(*token, "");
  expectUnchanged(*cred, 1);
  std::lock_guard lock(cbMu_);
  ASSERT_EQ(refreshed_.size(), 1u);
  EXPECT_EQ(refreshed_[0], std::make_tuple("r", "", "2030-01-01T00:00:00Z"));
  EXPECT_TRUE(failures_.empty());
}

// The first row covers the characters that would break a form: '+' becomes %2B, '&' %26, '=' %3D,
// a space '+', '/' %2F and '%' %25, while the two bytes C3 A9 become %C3%A9. The second row holds
// characters that must pass unchanged, and the third keeps both client fields in the form although
// they are empty.
TEST_F(AccessTokenCredentialTest, RequestFormAndBodyEncoding) {
  struct Case {
    std::string refreshToken, clientId, clientSecret;
    std::string wantBody;
  };
  const Case cases[] = {
      {"a+b&c=d e", "id/1", "s\xc3\xa9%",
       "grant_type=refresh_token&refresh_token=a%2Bb%26c%3Dd+e&client_id=id%2F1&client_secret=s%C3%"
       "A9%25"},
      {"Tok-_.~09az", "cid", "csecret",
       "grant_type=refresh_token&refresh_token=Tok-_.~09az&client_id=cid&client_secret=csecret"},
      {"rt", "", "", "grant_type=refresh_token&refresh_token=rt&client_id=&client_secret="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantBody);
    server_->Reset();
    auto [cred, err] = NewAccessTokenCredential(Config{.RefreshToken = c.refreshToken,
                                                       .Endpoint = server_->endpoint(),
                                                       .ClientId = c.clientId,
                                                       .ClientSecret = c.clientSecret,
                                                       .ExpireTime = rfc3339(kNow)});
    ASSERT_FALSE(err);
    ASSERT_TRUE(cred->GetAccessToken().has_value());
    EXPECT_EQ(server_->lastBody(), c.wantBody);
  }
  // Reset() clears the recorded headers, so these checks see the request of the last row; the
  // headers do not depend on the row.
  EXPECT_EQ(server_->lastHeader("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(server_->lastHeader("Accept"), "application/json");
  EXPECT_EQ(server_->lastHeader("x-ovm-signature-method"), "HMAC-SHA1");
  EXPECT_EQ(server_->lastHeader("x-ovm-signature-version"), "1.0");
  // The injected clock gives this date: kNow is midnight GMT on a Monday.
  EXPECT_EQ(server_->lastHeader("Date"), "Mon, 01 Jan 2024 00:00:00 GMT");
  EXPECT_EQ(server_->lastHeader("Host"), server_->endpoint());
  EXPECT_EQ(server_->lastHeader("Authorization"), "<none>");
}

// Waits for no timeout: it looks up the pooled client under the tag made from the two limits and
// the endpoint. The numbers repeat kConnectTimeoutMs and kReadTimeoutMs, which are local to the
// implementation, so a change there has to be made here too.
TEST_F(AccessTokenCredentialTest, ExchangeHasTimeLimits) {
  ASSERT_TRUE(credential(0)->GetAccessToken().has_value());
  // The pooled client of the refresh was built for the options with both limits.
  auto limits = vik::NewRuntimeObject(base::json::Value(base::json::Object{
      {"connectTimeout", base::json::Value(10000)}, {"readTimeout", base::json::Value(50000)}}));
  auto entry = vik::getVikClient(limits.getClientTag(server_->endpoint()));
  std::lock_guard lock(entry->Mutex);
  EXPECT_TRUE(entry->ifInit);
}

TEST_F(AccessTokenCredentialTest, DefaultHostIsDomainAndApiHost) {
  EXPECT_EQ(DefaultApiHost(), kDefaultApiHost);
  // "*.localhost" names loopback, so "d1." in front of the setting still reaches the server.
  SetDefaultApiHost("localhost:" + std::to_string(server_->port()));
  auto [cred, err] = NewAccessTokenCredential(
      Config{.RefreshToken = "rt", .DomainId = "d1", .ExpireTime = rfc3339(kNow)});
  ASSERT_FALSE(err);
  auto token = cred->GetAccessToken();
  // The setting is process-wide, so it is put back before the checks of the reply, which can leave
  // the test early.
  SetDefaultApiHost(std::string(kDefaultApiHost));
  ASSERT_OK(token);
  EXPECT_EQ(server_->lastHeader("Host"), "d1.localhost:" + std::to_string(server_->port()));
}

TEST_F(AccessTokenCredentialTest, ConcurrentCallersShareOneRefresh) {
  auto cred = credential(2);
  server_->Hold();
  // Declared before the threads that write them: a std::jthread joins when destroyed, so even if
  // an ASSERT leaves the test early, both results outlive their writers.
  base::Result<std::optional<std::string>> first, second;
  std::jthread a([&] { first = cred->GetAccessToken(); });
  // Once the server has the request, the first caller is known to be inside the refresh with the
  // lock held.
  ASSERT_TRUE(server_->WaitForRequests(1));
  // The first refresh is in flight with the package lock held; the second caller waits for it
  // and then finds the new expiry far away.
  std::jthread b([&] { second = cred->GetAccessToken(); });
  // Readers of the fields do not wait for the refresh.
  EXPECT_EQ(cred->GetRefreshToken(), "old-rt");
  EXPECT_EQ(cred->GetExpireTime(), rfc3339(kNow + 2));
  // Comes after the two reads on purpose: had they needed the refresh to end, the test would hang
  // here, since the reply is still held.
  server_->Release();
  // Both threads are joined before their results are read, which also makes those reads free of a
  // data race.
  a.join();
  b.join();
  ASSERT_OK(first);
  ASSERT_OK(second);
  EXPECT_EQ(*first, "new-at");
  EXPECT_EQ(*second, "new-at");
  // Holds whether the second thread reached the lock before or after the release, because it tests
  // the expiry only once it has the lock.
  EXPECT_EQ(server_->requests(), 1);
}

TEST_F(AccessTokenCredentialTest, ReadersSeeWholeValuesWhileWritersReplaceThem) {
  auto [cred, err] = NewAccessTokenCredential(Config{.AccessToken = "t", .RefreshToken = "r"});
  ASSERT_FALSE(err);
  // The writer stops when the thread object goes out of scope, whatever way the test leaves.
  std::jthread writer([&](std::stop_token stop) {
    // The lengths run from 1 to 50 characters, so the strings keep changing size. Both expiry
    // texts are years after kNow, so the GetAccessToken calls of the reading loop send no request.
    for (int i = 0; !stop.stop_requested(); ++i) {
      cred->SetAccessToken("t" + std::string(i % 50, 'x'));
      cred->SetRefreshToken("r" + std::string(i % 50, 'y'));
      EXPECT_OK(cred->SetExpireTime(i % 2 ? "2031-01-01T08:00:00+08:00" : "2031-06-01T00:00:00Z"));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    auto s = cred->Snapshot();
    // The search starts at index 1 to skip the leading letter; a bare "t" passes too, as nothing
    // follows it.
    ASSERT_EQ(s.AccessToken->find_first_not_of('x', 1), std::string::npos);
    ASSERT_EQ(s.RefreshToken->find_first_not_of('y', 1), std::string::npos);
    // The expiry is absent until the writer's first SetExpireTime. From then on the seconds must
    // match the text in the same snapshot, which would fail if the two were set under separate
    // locks.
    if (s.ExpireTimeRaw) {
      ASSERT_EQ(*s.ExpireTime, base::ParseRFC3339(*s.ExpireTimeRaw)->seconds);
    }
    ASSERT_TRUE(cred->GetAccessToken().has_value());
  }
}

TEST_F(AccessTokenCredentialTest, ExpiryText) {
  auto [cred, err] = NewAccessTokenCredential(Config{});
  ASSERT_FALSE(err);
  EXPECT_FALSE(cred->GetExpireTime());

  // 08:00 at offset +08:00 is 00:00 UTC, which is kNow. The seconds are normalised, but the text
  // is kept as it was given.
  ASSERT_FALSE(cred->SetExpireTime("2024-01-01T08:00:00+08:00"));
  EXPECT_EQ(cred->Snapshot().ExpireTime, base::ParseRFC3339("2024-01-01T00:00:00Z")->seconds);
  EXPECT_EQ(cred->Snapshot().ExpireTime, kNow);
  EXPECT_EQ(cred->GetExpireTime(), "2024-01-01T08:00:00+08:00");

  // A fraction is dropped; a text that does not parse changes nothing.
  ASSERT_FALSE(cred->SetExpireTime("2024-01-01T00:00:09.9Z"));
  EXPECT_EQ(cred->Snapshot().ExpireTime, kNow + 9);
  // The first text has a space for the 'T' and no zone; the others are empty and absent. Each must
  // leave the earlier text and its seconds, kNow + 9, in place.
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>("2024-01-01 00:00:00"), std::optional<std::string>(""),
        std::optional<std::string>()}) {
    // A base::Error converts to true when it holds an error, so true is the failure expected here.
    EXPECT_TRUE(cred->SetExpireTime(bad));
    EXPECT_EQ(cred->GetExpireTime(), "2024-01-01T00:00:09.9Z");
    EXPECT_EQ(cred->Snapshot().ExpireTime, kNow + 9);
  }

  // A present but empty expiry in the configuration: the credential and the parser's error.
  auto [made, madeErr] = NewAccessTokenCredential(Config{.AccessToken = "a", .ExpireTime = ""});
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(madeErr);
  EXPECT_EQ(made->Snapshot().AccessToken, "a");
  // The expiry stays unknown rather than becoming zero, which would count as long past.
  EXPECT_FALSE(made->Snapshot().ExpireTime);
  EXPECT_FALSE(made->GetExpireTime());
}

TEST_F(AccessTokenCredentialTest, RFC2616Date) {
  // 1709626150 is 64 days and 29350 seconds after kNow, which is 5 March 2024, 08:09:10. The
  // one-digit day, hour and minute show that the fields are padded with a zero.
  hookNow = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1709626150)); };
  EXPECT_EQ(getRFC2616Date(), "Tue, 05 Mar 2024 08:09:10 GMT");
}

}  // namespace
}  // namespace zelcredentials::service
