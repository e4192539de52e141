/*
 * Runs the Client against two local HTTPS servers, one that accepts anyone and one that demands a
 * client certificate, to pin down whom the Client trusts and how it identifies itself. The fixture
 * registers the same recording handler on both servers and starts them before each test body.
 * Tests build a Client, send it through the fixture's Get helper and judge the Error that comes
 * back. For refusals they also look at the failure's kind, or at how many requests the server
 * recorded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/http.h"
#include "support/assertions.h"
#include "support/files.h"
#include "support/scoped.h"
#include "support/test_ca.h"
#include "support/test_server.h"

namespace base::http {
namespace {

using testsupport::TestPki;
using testsupport::TestServer;

using testsupport::KindOf;

// Given a client CA file, httplib's SSLServer refuses peers without a certificate from that CA; a
// null path leaves clients unchecked.
std::unique_ptr<httplib::Server> MakeTlsServer(bool requireClientCert) {
  const auto& pki = TestPki();
  auto s = std::make_unique<httplib::SSLServer>(pki.server_cert.c_str(), pki.server_key.c_str(),
                                                requireClientCert ? pki.ca_file.c_str() : nullptr);
  return s;
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running. The server members are already
    // constructed by then, but neither has been started.
    if (!TestPki().ok) GTEST_SKIP() << "the openssl command could not make test certificates";
    // The handler captures the pointer by value because it outlives the loop variable.
    for (TestServer* s : {&server_, &mtls_}) {
      (*s)->Get("/hello", [s](const httplib::Request& req, httplib::Response& res) {
        s->Record(req);
        res.set_content("hello over tls", "text/plain");
      });
      s->Start();
    }
  }

  // Sends GET /hello; an empty error when it succeeded.
  Error Get(Client& client, const TestServer& server, std::string_view host = "127.0.0.1") {
    // A failure can surface in Send or later while the body is read, so both results are passed
    // on.
    auto r = client.Send(Context::Background(), {.url = server.Url("/hello", host, "https")});
    if (!r) return r.error();
    auto body = (*r)->ReadAll();
    if (!body) return body.error();
    EXPECT_EQ(*body, "hello over tls");
    return Error();
  }

  TestServer server_{MakeTlsServer(false)};
  TestServer mtls_{MakeTlsServer(true)};
};

TEST_F(TlsTest, TrustFollowsTheOptionsAndSslCertFile) {
  const auto& pki = TestPki();
  struct Case {
    const char* name;
    TransportOptions options;
    std::string sslCertFile;
    const char* host;
    bool ok;
  };
  // The rows pair up: the same CA file that makes the second row succeed is set again beside
  // other_ca_pem, where failure shows that ca_pem replaces the environment's roots instead of
  // adding to them.
  std::vector<Case> cases = {
      {"system roots do not know the test CA", {}, "", "127.0.0.1", false},
      {"SSL_CERT_FILE names the CA", {}, pki.ca_file.string(), "127.0.0.1", true},
      {"host name checked too", {}, pki.ca_file.string(), "localhost", true},
      {"ca_pem", {.ca_pem = pki.ca_pem}, "", "127.0.0.1", true},
      {"ca_pem replaces the roots",
       {.ca_pem = pki.other_ca_pem},
       pki.ca_file.string(),
       "127.0.0.1",
       false},
      {"unreadable blocks skipped",
       {.ca_pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + pki.ca_pem},
       "",
       "127.0.0.1",
       true},
      {"verification off", {.insecure_skip_verify = true}, "", "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    // Set before the client is made and kept through the request, so the variable holds whichever
    // of the two steps reads it.
    testsupport::ScopedEnv env("SSL_CERT_FILE", c.sslCertFile);
    // A new client for each row means no connection accepted under earlier options can be reused.
    auto client = Client::New(c.options);
    ASSERT_TRUE(client) << c.name << ": " << client.error().Text();
    Error e = Get(**client, server_, c.host);
    EXPECT_EQ(e.ok(), c.ok) << c.name << ": " << e.Text();
    // Checking the kind keeps an unrelated failure, such as a refused connection, from passing as
    // a rejected certificate.
    if (!c.ok) {
      EXPECT_EQ(KindOf(e), TransportError::Kind::Tls) << c.name << ": " << e.Text();
    }
  }
}

TEST_F(TlsTest, VerificationCanBeSwitchedWhileInUse) {
  testsupport::ScopedEnv env("SSL_CERT_FILE", "");
  auto client = Client::New({});
  ASSERT_TRUE(client);
  // An Error is true when it holds a failure, the reverse of the Result checked above: this call
  // must fail, the next succeed and the last fail again.
  EXPECT_TRUE(Get(**client, server_));
  (*client)->SetInsecureSkipVerify(true);
  EXPECT_FALSE(Get(**client, server_));
  (*client)->SetInsecureSkipVerify(false);
  EXPECT_TRUE(Get(**client, server_));  // the unverified connection is not reused
}

TEST_F(TlsTest, ClientCertificates) {
  const auto& pki = TestPki();
  auto with = Client::New({.client_cert_pem = pki.client_cert_pem,
                           .client_key_pem = pki.client_key_pem,
                           .ca_pem = pki.ca_pem});
  ASSERT_OK(with);
  Error e = Get(**with, mtls_);
  EXPECT_OK(e);
  EXPECT_EQ(mtls_.received().size(), 1u);

  // The CA is the same as before, so the missing client certificate is the one difference between
  // the two clients.
  auto without = Client::New({.ca_pem = pki.ca_pem});
  ASSERT_TRUE(without);
  e = Get(**without, mtls_);
  EXPECT_TRUE(e);
  // Under TLS 1.3 the refusal comes after the client's handshake: an alert, or the server's
  // closed connection under the request.
  EXPECT_THAT(KindOf(e), ::testing::AnyOf(TransportError::Kind::Tls, TransportError::Kind::Connect,
                                          TransportError::Kind::Reset))
      << e.Text();
  // The count stays at 1, so the refused request never reached the handler.
  EXPECT_EQ(mtls_.received().size(), 1u);

  // A key that is not the certificate's.
  std::string otherKey = testsupport::ReadFile(pki.dir / "other.key");
  // Both bad pairs must fail in Client::New, before any connection, and with different texts for a
  // wrong key and an unreadable one.
  auto mismatched =
      Client::New({.client_cert_pem = pki.client_cert_pem, .client_key_pem = otherKey});
  ASSERT_FALSE(mismatched);
  EXPECT_THAT(mismatched.error().Text(), ::testing::HasSubstr("does not match"));
  auto noKey = Client::New({.client_cert_pem = pki.client_cert_pem, .client_key_pem = "junk"});
  ASSERT_FALSE(noKey);
  EXPECT_THAT(noKey.error().Text(), ::testing::HasSubstr("private key"));
}

}  // namespace
}  // namespace base::http
