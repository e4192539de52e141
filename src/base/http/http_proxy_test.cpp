/*
 * Runs the client against real HTTP and SOCKS5 proxy processes and checks what reaches the
 * destination behind them. The suite starts both proxies once and shares their ports through
 * static members, while each test gets its own plain and TLS destination that records the requests
 * it receives. One test sends through every listed combination of proxy options to both
 * destinations; the other gives wrong credentials or networks and tells proxy failures from
 * ordinary replies. When a program or the test certificates are missing, a stored reason makes
 * each test skip instead of fail.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/http.h"
#include "support/assertions.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/scoped.h"
#include "support/test_ca.h"
#include "support/test_server.h"

namespace base::http {
namespace {

using testsupport::TestPki;
using testsupport::TestServer;

using testsupport::KindOf;

// tinyproxy (HTTP proxy, Basic auth user:pass) and microsocks (SOCKS5, user:pass) on loopback,
// in front of a plain and a TLS destination server.
class ProxyTest : public ::testing::Test {
 protected:
  // Does not fail when something is missing: it stores the reason in skip_ and returns, and SetUp
  // then skips each test. An early return leaves the process and directory pointers null, which
  // TearDownTestSuite can delete all the same.
  static void SetUpTestSuite() {
    if (!testsupport::HaveProgram("tinyproxy") || !testsupport::HaveProgram("microsocks")) {
      skip_ = "tinyproxy or microsocks is not installed (scripts/setup installs them)";
      return;
    }
    if (!TestPki().ok) {
      skip_ = "the openssl command could not make test certificates";
      return;
    }
    tmp_ = new testsupport::TempDir();
    httpPort_ = testsupport::FreePort();
    testsupport::WriteFile(tmp_->path() / "tinyproxy.conf",
                           fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\n"
                                       "BasicAuth user pass\nLogLevel Error\n",
                                       httpPort_));
    std::string log = (tmp_->path() / "proxies.log").string();
    tinyproxy_ = new testsupport::ChildProcess();
    // -d keeps tinyproxy in the foreground, so the child started here is the proxy itself and not
    // a parent that exits at once.
    tinyproxy_->Start({"tinyproxy", "-d", "-c", (tmp_->path() / "tinyproxy.conf").string()}, log);
    socksPort_ = testsupport::FreePort();
    microsocks_ = new testsupport::ChildProcess();
    microsocks_->Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort_), "-u",
                        "user", "-P", "pass"},
                       log);
    // A started process may not be listening yet, so no test runs before both ports answer. The
    // log that both proxies write to goes into the skip reason.
    if (!testsupport::WaitForPort(httpPort_) || !testsupport::WaitForPort(socksPort_)) {
      skip_ = "the proxies did not start: " + testsupport::ReadFile(log);
    }
  }
  // The processes go before the directory, since their configuration and log lie in it.
  static void TearDownTestSuite() {
    delete tinyproxy_;
    delete microsocks_;
    delete tmp_;
    tinyproxy_ = microsocks_ = nullptr;
    tmp_ = nullptr;
  }

  // GTEST_SKIP returns from SetUp, so the destinations are not started and the test body does not
  // run.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    for (TestServer* s : {&plain_, &tls_}) {
      (*s)->Get("/dest", [s](const httplib::Request& req, httplib::Response& res) {
        s->Record(req);
        res.set_content("through", "text/plain");
      });
      s->Start();
    }
  }

  // The password goes into the URL as it is, without percent-encoding, so it must hold no
  // characters that are special there.
  std::string HttpProxy(std::string_view password) const {
    return fmt::format("http://user:{}@127.0.0.1:{}", password, httpPort_);
  }
  std::string Socks(std::string_view password) const {
    return fmt::format("socks5://user:{}@127.0.0.1:{}", password, socksPort_);
  }

  // Empty means that the proxies are up; any other text is the reason each test gives for
  // skipping.
  static inline std::string skip_;
  static inline testsupport::TempDir* tmp_ = nullptr;
  static inline testsupport::ChildProcess* tinyproxy_ = nullptr;
  static inline testsupport::ChildProcess* microsocks_ = nullptr;
  static inline int httpPort_ = 0, socksPort_ = 0;

  // Members of the fixture, not of the suite: each test begins with no recorded requests, which
  // the counts of received requests rely on.
  TestServer plain_;
  TestServer tls_{std::make_unique<httplib::SSLServer>(TestPki().server_cert.c_str(),
                                                       TestPki().server_key.c_str())};
};

TEST_F(ProxyTest, ReachesDestinationsThroughTheProxies) {
  struct Case {
    const char* name;
    TransportOptions options;
  };
  std::vector<Case> cases = {
      {"http proxy with basic auth", {.http_proxy = HttpProxy("pass")}},
      {"socks5 with user name and password", {.socks5_proxy = Socks("pass")}},
      {"socks5 over tcp4", {.socks5_proxy = Socks("pass"), .socks5_network = "TCP4"}},
      {"socks5 URL given as the HTTP proxy", {.http_proxy = Socks("pass")}},
      {"http proxy reached through socks5",
       {.http_proxy = HttpProxy("pass"), .socks5_proxy = Socks("pass")}},
  };
  for (Case& c : cases) {
    // Lets the client verify the TLS destination, whose certificate comes from the test PKI.
    c.options.ca_pem = TestPki().ca_pem;
    auto client = Client::New(c.options);
    ASSERT_TRUE(client) << c.name << ": " << client.error().Text();
    // The same client serves both schemes: an HTTP proxy forwards the plain request itself, but
    // has to open a tunnel for the https one.
    for (TestServer* dest : {&plain_, &tls_}) {
      const char* scheme = dest == &tls_ ? "https" : "http";
      // localhost is resolved by the proxy for SOCKS5.
      auto r = (*client)->Send(Context::Background(),
                               {.url = dest->Url("/dest", "localhost", scheme),
                                .headers = {{"Authorization", "Bearer for-the-destination"}}});
      ASSERT_TRUE(r) << c.name << " " << scheme << ": " << r.error().Text();
      EXPECT_EQ((*r)->status_code, 200) << c.name << " " << scheme;
      EXPECT_EQ((*r)->ReadAll().value_or(""), "through") << c.name << " " << scheme;
      testsupport::Received seen = dest->last();
      // The proxy's credentials stop at the proxy, while the caller's own Authorization header
      // must arrive unchanged.
      EXPECT_FALSE(seen.Has("Proxy-Authorization")) << c.name << " " << scheme;
      EXPECT_EQ(seen.Header("Authorization"), "Bearer for-the-destination") << c.name;
    }
  }
}

TEST_F(ProxyTest, WrongCredentialsAndNetworks) {
  auto badHttp = Client::New({.http_proxy = HttpProxy("wrong"), .ca_pem = TestPki().ca_pem});
  ASSERT_TRUE(badHttp);
  // A plain request is answered by the proxy itself (tinyproxy: 407 without credentials, 401
  // for wrong ones).
  auto r = (*badHttp)->Send(Context::Background(), {.url = plain_.Url("/dest")});
  // The refusal is an HTTP reply like any other, so Send succeeds and the status carries the
  // error.
  ASSERT_OK(r);
  EXPECT_THAT((*r)->status_code, ::testing::AnyOf(401, 407));
  {
    // The options decide about proxies, not the environment.
    testsupport::ScopedEnv noProxy("NO_PROXY", "*");
    auto anonymous = Client::New({.http_proxy = fmt::format("http://127.0.0.1:{}", httpPort_)});
    ASSERT_TRUE(anonymous);
    r = (*anonymous)->Send(Context::Background(), {.url = plain_.Url("/dest")});
    ASSERT_OK(r);
    // A 200 here would mean that NO_PROXY had been honoured and the request had gone straight to
    // the destination.
    EXPECT_EQ((*r)->status_code, 407);
  }
  // A tunnel the proxy refuses is a proxy failure.
  r = (*badHttp)->Send(Context::Background(), {.url = tls_.Url("/dest", "127.0.0.1", "https")});
  ASSERT_FALSE(r);
  EXPECT_EQ(KindOf(r.error()), TransportError::Kind::Proxy) << r.error().Text();
  // The password in use is the word "wrong", so this checks that the error text does not reveal
  // it.
  EXPECT_THAT(r.error().Text(), ::testing::Not(::testing::HasSubstr("wrong")));

  auto badSocks = Client::New({.socks5_proxy = Socks("wrong")});
  ASSERT_TRUE(badSocks);
  r = (*badSocks)->Send(Context::Background(), {.url = plain_.Url("/dest")});
  ASSERT_FALSE(r);
  EXPECT_EQ(KindOf(r.error()), TransportError::Kind::Proxy) << r.error().Text();
  EXPECT_THAT(r.error().Text(), ::testing::Not(::testing::HasSubstr("wrong")));

  // Client::New accepts these values and the failure comes only from Send. An empty network fails
  // too, although leaving the option out works in the test above.
  for (const char* network : {"", "udp", "tcp5"}) {
    auto c = Client::New({.socks5_proxy = Socks("pass"), .socks5_network = network});
    ASSERT_TRUE(c) << network;
    r = (*c)->Send(Context::Background(), {.url = plain_.Url("/dest")});
    ASSERT_FALSE(r) << network;
    EXPECT_EQ(KindOf(r.error()), TransportError::Kind::Proxy) << network;
  }
  // Must stay ahead of the direct request below, which does reach the plain destination.
  EXPECT_TRUE(plain_.received().empty());
  EXPECT_TRUE(tls_.received().empty());

  // Both spellings name the proxy with the wrong password: a client that took either from the
  // environment would get the proxy's refusal instead of a 200.
  testsupport::ScopedEnv envProxy("http_proxy", HttpProxy("wrong"));
  testsupport::ScopedEnv envProxyUpper("HTTP_PROXY", HttpProxy("wrong"));
  auto direct = Client::New({});
  ASSERT_TRUE(direct);
  r = (*direct)->Send(Context::Background(), {.url = plain_.Url("/dest")});
  ASSERT_OK(r);
  EXPECT_EQ((*r)->status_code, 200);
  // Just the direct request: none of the refused ones got through.
  EXPECT_EQ(plain_.received().size(), 1u);
}

}  // namespace
}  // namespace base::http
