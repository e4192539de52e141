/*
 * Checks how options, environment variables and service limits become a client's transport
 * settings, and that concurrent callers of the pool share one entry. The proxy and mapping tests
 * inspect the returned values without building a client. The TLS test goes on to newHttpClient,
 * because keys, roots and proxy URLs are parsed there and not in the mapping. The environment is
 * read anew at each lookup, so a variable set in the middle of a test affects the calls after it.
 */
#include "vik/client_pool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/assertions.h"
#include "support/files.h"
#include "vik/request_test_support.h"

namespace vik {
namespace {

using ProxyChoice = testing::ProxyEnvTest;

TEST_F(ProxyChoice, NoProxyEntriesMatchTheHostExactly) {
  struct Case {
    const char* noProxy;
    const char* host;
    bool proxied;
  };
  const Case cases[] = {
      {"a.example,b.example", "b.example", false},
      {"a.example,b.example", "a.example", false},
      {"a.example,b.example", "b.example:8080", true},  // port included in the comparison
      {"a.example, b.example", "b.example", true},      // entries are not trimmed
      {"a.example, b.example", " b.example", false},
      {"B.example", "b.example", true},  // letter case counts
      {"", "b.example", true},
  };
  // Options are made afresh for each row. The row with an empty noProxy falls back to the
  // environment, so it holds just as long as neither NO_PROXY nor no_proxy lists b.example.
  for (const auto& c : cases) {
    RuntimeObject ro;
    ro.HttpProxy = "http://proxy:3128";
    ro.NoProxy = c.noProxy;
    EXPECT_EQ(getHttpProxy("http", c.host, ro).has_value(), c.proxied)
        << "noProxy=\"" << c.noProxy << "\" host=\"" << c.host << "\"";
  }
}

// The steps build on each other: each adds a stronger source while the weaker ones stay set, so a
// pass shows which source wins and not merely which one is present. Keep the order when adding a
// step.
TEST_F(ProxyChoice, OptionsComeBeforeEnvironmentAndUpperCaseBeforeLower) {
  RuntimeObject ro;
  // Needs an environment without proxy variables at the start of the test.
  EXPECT_FALSE(getHttpProxy("https", "h", ro));

  Set("https_proxy", "http://lower:1");
  EXPECT_EQ(getHttpProxy("https", "h", ro), "http://lower:1");
  Set("HTTPS_PROXY", "http://upper:1");
  EXPECT_EQ(getHttpProxy("https", "h", ro), "http://upper:1");
  ro.HttpsProxy = "";  // empty option: the environment decides
  EXPECT_EQ(getHttpProxy("https", "h", ro), "http://upper:1");
  ro.HttpsProxy = "http://option:1";
  EXPECT_EQ(getHttpProxy("https", "h", ro), "http://option:1");

  // Any protocol other than "https" takes the HTTP proxy settings.
  EXPECT_FALSE(getHttpProxy("http", "h", ro));
  Set("http_proxy", "http://plain:1");
  EXPECT_EQ(getHttpProxy("http", "h", ro), "http://plain:1");
  EXPECT_EQ(getHttpProxy("", "h", ro), "http://plain:1");

  Set("no_proxy", "h");
  EXPECT_FALSE(getHttpProxy("http", "h", ro));
  // The two variables are not merged: no_proxy still lists h, but a non-empty NO_PROXY hides it
  // and h is proxied again.
  Set("NO_PROXY", "other");
  EXPECT_TRUE(getHttpProxy("http", "h", ro)) << "NO_PROXY wins over no_proxy";
  ro.NoProxy = "h";
  EXPECT_FALSE(getHttpProxy("http", "h", ro)) << "the option wins over NO_PROXY";
  EXPECT_EQ(getNoProxy("http", ro), std::vector<std::string>{"h"});
}

TEST_F(ProxyChoice, TransportMapping) {
  Request req = NewRequest();
  req.Protocol = "https";
  req.Domain = "api.example";
  RuntimeObject ro;
  // The read and connect limits differ, so a mapping that swapped them would fail the checks
  // below.
  ro.ReadTimeout = 50000;
  ro.ConnectTimeout = 10000;
  ro.IgnoreSSL = true;
  ro.HttpsProxy = "http://user:pw@proxy:3128";
  ro.Socks5Proxy = "socks5://s:1080";
  // Written in upper case to show that the network name is lowered on the way to the transport.
  ro.Socks5NetWork = "TCP4";
  // An IPv6 address fails the first inet_pton check in setDialContext and must be accepted by the
  // second.
  ro.LocalAddr = "::1";
  auto t = getHttpTransport(req, ro);
  ASSERT_OK(t);
  EXPECT_EQ(t->total_timeout, std::chrono::milliseconds(50000));
  EXPECT_EQ(t->connect_timeout, std::chrono::milliseconds(10000)) << "the call's own limit";
  EXPECT_TRUE(t->insecure_skip_verify);
  EXPECT_EQ(t->http_proxy, "http://user:pw@proxy:3128");
  EXPECT_EQ(t->socks5_proxy, "socks5://s:1080");
  EXPECT_EQ(t->socks5_network, "tcp4");
  EXPECT_EQ(t->local_address, "::1");
  EXPECT_TRUE(t->client_cert_pem.empty());

  // A SOCKS5 proxy without a network: every connection of the client fails.
  ro.Socks5NetWork.reset();
  EXPECT_EQ(getHttpTransport(req, ro)->socks5_network, "");

  // Fresh options without any setting, so the values below come from the defaults alone.
  RuntimeObject none;
  auto d = getHttpTransport(req, none);
  ASSERT_TRUE(d);
  // No limits of the call's own: the service limits still bound every wait on the peer, and
  // the whole exchange.
  EXPECT_EQ(d->total_timeout, base::http::kServiceExchangeTimeout);
  EXPECT_EQ(d->connect_timeout, base::http::kServiceConnectTimeout);
  EXPECT_EQ(d->tls_handshake_timeout, base::http::kServiceTLSHandshakeTimeout);
  EXPECT_EQ(d->silence_timeout, base::http::kServiceSilenceTimeout);
  EXPECT_TRUE(d->http_proxy.empty());
  EXPECT_TRUE(d->socks5_proxy.empty());
  EXPECT_FALSE(d->insecure_skip_verify);

  // The refusal by setDialContext must fail the whole transport instead of leaving the address
  // out.
  none.LocalAddr = "not-an-ip";
  EXPECT_FALSE(getHttpTransport(req, none));
}

TEST_F(ProxyChoice, ClientCertificateOnlyForHttpsWithKeyAndCert) {
  Request req = NewRequest();
  req.Domain = "h";
  RuntimeObject ro;
  // The mapping copies these texts without parsing them, so any text will do; parsing starts when
  // a client is built.
  ro.Key = "KEY";
  ro.Cert = "CERT";
  ro.CA = "not a certificate";

  req.Protocol = "http";
  auto plain = getHttpTransport(req, ro);
  ASSERT_TRUE(plain) << "CA is ignored without https";
  EXPECT_TRUE(plain->client_cert_pem.empty());
  EXPECT_TRUE(plain->ca_pem.empty());

  req.Protocol = "https";
  auto withCA = getHttpTransport(req, ro);
  ASSERT_TRUE(withCA);
  EXPECT_EQ(withCA->ca_pem, "not a certificate");

  ro.CA.reset();
  auto pair = getHttpTransport(req, ro);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->client_cert_pem, "CERT");
  EXPECT_EQ(pair->client_key_pem, "KEY");
  EXPECT_TRUE(pair->ca_pem.empty());

  // With the certificate gone the key must not be passed on alone, since half a pair cannot make a
  // client certificate.
  ro.Cert.reset();
  ro.CA = "not a certificate";
  auto keyOnly = getHttpTransport(req, ro);
  ASSERT_TRUE(keyOnly);
  EXPECT_TRUE(keyOnly->client_key_pem.empty());
}

// A self-signed certificate and its key, made with the openssl tool.
struct KeyPair {
  std::string cert, key;
};
// Needs the openssl tool on the path. A failed command gives an empty pair, which the caller must
// check, and both files are read into memory while the temporary directory still exists.
KeyPair makeKeyPair() {
  testsupport::TempDir tmp("vik-tls");
  const std::filesystem::path& dir = tmp.path();
  const std::string cmd = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=vik-test -keyout {0}/key.pem -out {0}/cert.pem 2>/dev/null",
      dir.string());
  KeyPair pair;
  if (std::system(cmd.c_str()) == 0) {
    pair = {testsupport::ReadFile(dir / "cert.pem"), testsupport::ReadFile(dir / "key.pem")};
  }
  return pair;
}

TEST_F(ProxyChoice, ClientBuildFailuresOfTheTlsMaterial) {
  const KeyPair pair = makeKeyPair();
  ASSERT_FALSE(pair.cert.empty()) << "openssl failed";
  Request req = NewRequest();
  req.Protocol = "https";
  req.Domain = "h";
  RuntimeObject ro;
  ro.Key = pair.key;
  ro.Cert = pair.cert;
  EXPECT_TRUE(newHttpClient(req, ro));

  // The block has PEM markers but yields no root certificate, which selects the fixed message of
  // newHttpClient.
  ro.CA = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  auto noRoots = newHttpClient(req, ro);
  ASSERT_FALSE(noRoots);
  EXPECT_EQ(noRoots.error().Text(), "Failed to parse root certificate");

  // A self-signed certificate can stand as its own root, so the same text serves as client
  // certificate and CA.
  ro.CA = pair.cert;
  EXPECT_TRUE(newHttpClient(req, ro));

  // The CA and the certificate are still good from the step above, so the key alone causes this
  // failure.
  ro.Key = "not a key";
  EXPECT_FALSE(newHttpClient(req, ro)) << "a key pair that cannot be made";

  // The bad key is still set; over http it is never copied into the transport, so nothing tries to
  // parse it.
  req.Protocol = "http";
  EXPECT_TRUE(newHttpClient(req, ro)) << "the TLS material is ignored without https";

  RuntimeObject proxy;
  proxy.HttpProxy = "http://[::1";
  EXPECT_FALSE(newHttpClient(req, proxy)) << "a proxy URL that does not parse";
  RuntimeObject socks;
  socks.Socks5Proxy = "socks5://[::1";
  EXPECT_FALSE(newHttpClient(req, socks)) << "a SOCKS5 URL that does not parse";
}

TEST(GetVikClient, ConcurrentFirstCallersShareOneEntry) {
  std::vector<std::shared_ptr<vikClient>> got(8);
  {
    // The threads join when this vector is destroyed at the end of the block, so the results are
    // complete before they are read. Each thread writes its own element, and the vector is not
    // resized meanwhile, so no lock is needed.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&got, i] { got[i] = getVikClient("concurrent-key"); });
    }
  }
  for (const auto& e : got) EXPECT_EQ(e, got[0]);
  // Looking an entry up must not build its client. The pool lasts for the whole process, so this
  // also relies on no other test in the program building a client under the same key.
  EXPECT_FALSE(got[0]->ifInit);
  EXPECT_NE(getVikClient("other-key"), got[0]);
}

}  // namespace
}  // namespace vik
