// HTTP/2 against nginx: offered by ALPN only where the client asks for it and only over TLS.
#include <gtest/gtest.h>

#include <random>

#include "base/http/http.h"
#include "support/assertions.h"
#include "support/files.h"
#include "support/nginx.h"
#include "support/scoped.h"
#include "support/test_ca.h"

namespace base::http {
namespace {

std::string randomBytes(size_t n) {
  std::mt19937 rng(2);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Http2Test, SpokenWhereAskedForAndOfferedOverTls) {
  if (!testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx-light is not installed";
  const auto& pki = testsupport::TestPki();
  if (!pki.ok) GTEST_SKIP() << "the openssl command could not make test certificates";
  struct Case {
    const char* name;
    bool askHttp2;
    bool tls, offerHttp2;
    std::string proto;     // what the reply says
    std::string nginxSaw;  // what nginx logs
  } cases[] = {
      {"asked and offered", true, true, true, "HTTP/2", "HTTP/2.0"},
      {"offered, not asked", false, true, true, "HTTP/1.1", "HTTP/1.1"},
      {"asked, not offered", true, true, false, "HTTP/1.1", "HTTP/1.1"},
      {"asked, plain http", true, false, false, "HTTP/1.1", "HTTP/1.1"},
  };
  const std::string data = randomBytes(3 * 1024 * 1024 + 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    tmp.Write("www/big.bin", data);
    testsupport::Nginx nginx(tmp.path(),
                             {.root = tmp.path() / "www", .tls = c.tls, .http2 = c.offerHttp2});
    ASSERT_TRUE(nginx.Ready());
    // A small spill pauses the transfer again and again while the body is read in small steps.
    auto client = Client::New({.ca_pem = pki.ca_pem, .body_buffer_size = 1, .http2 = c.askHttp2});
    ASSERT_OK(client);
    for (int round = 0; round < 2; ++round) {
      auto r = (*client)->Send(Context::Background(), {.url = nginx.URL("big.bin")});
      ASSERT_OK(r);
      EXPECT_EQ((*r)->status_code, 200);
      EXPECT_EQ((*r)->proto, c.proto);
      // The second exchange takes the connection the first one gave back.
      EXPECT_EQ((*r)->trace.reused_connection, round == 1);
      std::string body;
      char buf[1000];
      for (;;) {
        auto n = (*r)->Read(buf, sizeof buf);
        ASSERT_OK(n);
        if (*n == 0) break;
        body.append(buf, *n);
      }
      EXPECT_TRUE(body == data) << "the body differs: " << body.size() << " bytes";
      // A range, as part downloads ask for.
      auto ranged = (*client)->Send(
          Context::Background(),
          {.url = nginx.URL("big.bin"), .headers = {{"Range", "bytes=1048576-1048585"}}});
      ASSERT_OK(ranged);
      EXPECT_EQ((*ranged)->status_code, 206);
      EXPECT_EQ((*ranged)->ReadAll().value_or(""), data.substr(1048576, 10));
    }
    const auto seen = nginx.Protocols(4);
    EXPECT_EQ(seen.size(), 4u);
    for (const auto& p : seen) EXPECT_EQ(p, c.nginxSaw);
  }
}

TEST(Http2Test, ALibraryWithoutHttp2FailsTheClientThatAsksForIt) {
  testsupport::ScopedHook noHTTP2(
      hookHTTP2Available, +[] { return false; });
  auto client = Client::New({.http2 = true});
  ASSERT_FALSE(client);
  EXPECT_TRUE(Is(client.error(), ErrNoHTTP2)) << client.error().Text();
  EXPECT_TRUE(Client::New({}));
}

}  // namespace
}  // namespace base::http
