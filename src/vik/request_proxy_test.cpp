// Proxied calls end to end through Debian's tinyproxy (HTTP) and microsocks (SOCKS5).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/assertions.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/process.h"
#include "vik/request.h"
#include "vik/request_test_support.h"

namespace vik {
namespace {

using testsupport::ChildProcess;
using testsupport::TestServer;

class ProxiedRequest : public testing::ProxyEnvTest {
 protected:
  void SetUp() override {
    ProxyEnvTest::SetUp();
    server_.Serve("/p");
    server_.Start();
  }
  base::Result<Response> call(const base::json::Value& options) {
    Request req = NewRequest();
    req.Pathname = "/p";
    req.Headers["host"] = server_.host();
    return DoRequest(req, options);
  }
  TestServer server_{testing::kOneRequestEach};
};

TEST_F(ProxiedRequest, HttpProxyFromOptionOrEnvironmentWithBasicAuth) {
  testsupport::TempDir tmp("vik-proxy");
  const std::filesystem::path& dir = tmp.path();
  const int port = testsupport::FreePort();
  testsupport::WriteFile(dir / "tinyproxy.conf",
                         fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nLogLevel Critical\n"
                                     "MaxClients 20\nBasicAuth user secret\n",
                                     port));
  ChildProcess proxy;
  ASSERT_TRUE(proxy.Start({"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()}));
  ASSERT_TRUE(testsupport::WaitForPort(port)) << "tinyproxy did not start";
  const std::string withUser = fmt::format("http://user:secret@127.0.0.1:{}", port);

  base::json::Value options = base::json::Value::EmptyObject();
  options["httpProxy"] = withUser;
  auto viaOption = call(options);
  ASSERT_OK(viaOption);
  EXPECT_EQ(viaOption->StatusCode, 200);

  // Without the user the proxy refuses; its answer is a reply, not a failure.
  options["httpProxy"] = fmt::format("http://127.0.0.1:{}", port);
  auto refused = call(options);
  ASSERT_OK(refused);
  EXPECT_EQ(refused->StatusCode, 407);

  // The environment serves when the option is empty, and the no-proxy option bypasses it.
  Set("HTTP_PROXY", withUser.c_str());
  options["httpProxy"] = "";
  options["readTimeout"] = 40001;  // a key of its own: built under this environment
  auto viaEnv = call(options);
  ASSERT_OK(viaEnv);
  options["noProxy"] = server_.host();
  auto direct = call(options);
  ASSERT_OK(direct);

  auto got = server_.received();
  ASSERT_EQ(got.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_NE(got[i].Header("Via").value_or("").find("tinyproxy"), std::string::npos) << i;
    EXPECT_FALSE(got[i].Header("Proxy-Authorization")) << "proxy credentials stay at the proxy";
  }
  EXPECT_FALSE(got[2].Header("Via")) << "no-proxy host goes direct";
}

TEST_F(ProxiedRequest, Socks5NetworkIsLowerCasedAndEmptyFailsEveryConnection) {
  const int port = testsupport::FreePort();
  // Outgoing connections of the proxy come from 127.0.0.2, so the server can tell them apart.
  ChildProcess proxy;
  ASSERT_TRUE(proxy.Start(
      {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-b", "127.0.0.2"}));
  ASSERT_TRUE(testsupport::WaitForPort(port)) << "microsocks did not start";

  base::json::Value options = base::json::Value::EmptyObject();
  options["socks5Proxy"] = fmt::format("socks5://127.0.0.1:{}", port);
  options["socks5NetWork"] = "TCP";
  auto resp = call(options);
  ASSERT_OK(resp);
  ASSERT_EQ(server_.received().size(), 1u);
  EXPECT_EQ(server_.received()[0].remoteAddr, "127.0.0.2");

  options["socks5NetWork"] = "";
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(call(options)) << "call " << i;
  EXPECT_EQ(server_.received().size(), 1u);
}

}  // namespace
}  // namespace vik
