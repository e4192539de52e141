/*
 * Checks the default settings and the reading of environment variables for the trace and metric
 * signals, which go through one reader and differ by the twin handed to it. Variables and files
 * come from maps, so a test's outcome does not hang on the machine it runs on. Most cases sit in
 * one table, where each environment is applied to fresh defaults and five resulting fields are
 * compared. Certificates have a test of their own because their failures show up in the error
 * handler, not in a return value.
 */
#include "ksvotlp/otlpmetric/otlpconfig/otlpconfig.h"

#include <gtest/gtest.h>

#include "platform/trace/sdk.h"
#include "support/test_ca.h"

namespace ksvotlp::otlpmetric::otlpconfig {
namespace {

namespace tc = otlptrace::otlpconfig;
using namespace std::chrono_literals;

// An environment and a file system given as maps.
tc::EnvOptionsReader readerOf(std::map<std::string, std::string> env,
                              std::map<std::string, std::string> files = {}) {
  // Both lambdas copy their map, since the reader outlives this function's parameters. A name not
  // in the map gives an empty string, and that is how the reader sees an unset variable.
  return tc::EnvOptionsReader{[env](const std::string& k) {
                                auto it = env.find(k);
                                return it == env.end() ? std::string() : it->second;
                              },
                              [files](const std::string& p) -> base::Result<std::string> {
                                auto it = files.find(p);
                                if (it == files.end())
                                  return std::unexpected(base::NewError("no such file"));
                                return it->second;
                              }};
}

TEST(OtlpConfigTest, DefaultsOfBothTwins) {
  tc::Config t = tc::NewDefaultConfig();
  Config m = NewDefaultConfig();
  for (const SignalConfig* s : {&t.Traces, &m.Metrics}) {
    EXPECT_EQ(s->Endpoint, "localhost:4317");
    EXPECT_FALSE(s->Insecure);
    EXPECT_FALSE(s->GRPCCredentials);
    EXPECT_TRUE(s->Headers.empty());
    EXPECT_EQ(s->Compression, Compression::NoCompression);
    EXPECT_EQ(s->Timeout, 10s);
  }
  EXPECT_EQ(t.Traces.URLPath, "/v1/traces");
  EXPECT_EQ(m.Metrics.URLPath, "/v1/metrics");
  // Compared as whole values, so a change to a single default shows. RetrySettings is an alias of
  // RetryConfig, so both lines check the same type.
  EXPECT_EQ(t.RetryConfig, (tc::RetryConfig{true, 5s, 30s, 1min}));
  EXPECT_EQ(m.RetrySettings, (RetrySettings{true, 5s, 30s, 1min}));
}

TEST(OtlpConfigTest, EnvironmentTableForBothSignals) {
  // The initial values repeat the signal defaults, so a case lists only what its environment
  // changes and an empty one expects the defaults untouched. A new default has to be entered here
  // too.
  struct Want {
    std::string endpoint = "localhost:4317";
    bool insecure = false;
    std::map<std::string, std::string> headers;
    Compression compression = Compression::NoCompression;
    std::chrono::milliseconds timeout = 10s;
  };
  struct Case {
    std::string name;
    const tc::Twin* twin;
    std::map<std::string, std::string> env;
    Want want;
  };
  const std::string P = "OTEL_EXPORTER_OTLP_";
  const std::vector<Case> cases = {
      {"nothing set", &tc::TraceTwin, {}, {}},
      {"general http endpoint is insecure and loses its scheme",
       &tc::TraceTwin,
       {{P + "ENDPOINT", "http://collector:4317"}},
       {.endpoint = "collector:4317", .insecure = true}},
      {"the signal's https endpoint wins and turns insecure off",
       &tc::TraceTwin,
       {{P + "ENDPOINT", "http://a:1"}, {P + "TRACES_ENDPOINT", "HTTPS://b:2"}},
       {.endpoint = "b:2"}},
      {"metric endpoint key",
       &MetricTwin,
       {{P + "ENDPOINT", "a:1"}, {P + "METRICS_ENDPOINT", "https://m:3"}},
       {.endpoint = "m:3"}},
      {"the trace key does not reach metrics", &MetricTwin, {{P + "TRACES_ENDPOINT", "t:1"}}, {}},
      {"metric pattern removes https:// anywhere",
       &MetricTwin,
       {{P + "ENDPOINT", "host/https://x"}},
       {.endpoint = "host/x"}},
      {"trace pattern keeps an inner https://",
       &tc::TraceTwin,
       {{P + "ENDPOINT", "host/https://x"}},
       {.endpoint = "host/https://x"}},
      {"unix endpoint is insecure and keeps its scheme",
       &tc::TraceTwin,
       {{P + "ENDPOINT", "unix:///tmp/s"}},
       {.endpoint = "unix:///tmp/s", .insecure = true}},
      {"spaces only count as unset", &tc::TraceTwin, {{P + "ENDPOINT", "   "}}, {}},
      {"headers: pairs, lone names skipped, + is a space, bad escapes dropped",
       &tc::TraceTwin,
       {{P + "HEADERS", "a=1,b,c=x+y,d=%zz, e = 5 "}},
       {.headers = {{"a", "1"}, {"c", "x y"}, {"e", "5"}}}},
      {"the signal's headers replace the general ones",
       &MetricTwin,
       {{P + "HEADERS", "a=1"}, {P + "METRICS_HEADERS", "b=2"}},
       {.headers = {{"b", "2"}}}},
      {"gzip",
       &MetricTwin,
       {{P + "COMPRESSION", "gzip"}},
       {.compression = Compression::GzipCompression}},
      {"GZIP is no compression",
       &tc::TraceTwin,
       {{P + "COMPRESSION", "gzip"}, {P + "TRACES_COMPRESSION", "GZIP"}},
       {}},
      {"timeout in milliseconds", &tc::TraceTwin, {{P + "TIMEOUT", "1500"}}, {.timeout = 1500ms}},
      {"a timeout that is no integer is ignored",
       &MetricTwin,
       {{P + "TIMEOUT", "200"}, {P + "METRICS_TIMEOUT", "1.5"}},
       {.timeout = 200ms}},
      {"negative timeouts are taken as they are",
       &MetricTwin,
       {{P + "METRICS_TIMEOUT", "-5"}},
       {.timeout = -5ms}},
  };
  for (const auto& c : cases) {
    // Fresh defaults for each case, because the reader changes only the fields it finds a variable
    // for and values would otherwise carry over to the next case.
    SignalConfig s = tc::NewDefaultSignalConfig(*c.twin);
    readerOf(c.env).ApplyGRPCEnvConfigs(*c.twin, s);
    EXPECT_EQ(s.Endpoint, c.want.endpoint) << c.name;
    EXPECT_EQ(s.Insecure, c.want.insecure) << c.name;
    EXPECT_EQ(s.Headers, c.want.headers) << c.name;
    EXPECT_EQ(s.Compression, c.want.compression) << c.name;
    EXPECT_EQ(s.Timeout, c.want.timeout) << c.name;
  }
}

TEST(OtlpConfigTest, CertificatesFromTheEnvironment) {
  std::vector<std::string> reported;
  platform::trace::SetErrorHandler([&](const base::Error& e) { reported.push_back(e.Text()); });
  ASSERT_TRUE(testsupport::TestPki().ok);
  const std::string pem = testsupport::TestPki().ca_pem;
  // The general key names a usable certificate, while each signal's own key fails differently: one
  // file holds no certificate, the other does not exist. Both signals must keep the general
  // credentials.
  auto reader = readerOf({{"OTEL_EXPORTER_OTLP_CERTIFICATE", "/good.pem"},
                          {"OTEL_EXPORTER_OTLP_TRACES_CERTIFICATE", "/empty.pem"},
                          {"OTEL_EXPORTER_OTLP_METRICS_CERTIFICATE", "/missing.pem"}},
                         {{"/good.pem", pem}, {"/empty.pem", "no certificate here"}});
  SignalConfig t = tc::NewDefaultSignalConfig(tc::TraceTwin);
  reader.ApplyGRPCEnvConfigs(tc::TraceTwin, t);
  SignalConfig m = tc::NewDefaultSignalConfig(MetricTwin);
  reader.ApplyGRPCEnvConfigs(MetricTwin, m);
  // The handler refers to the local `reported`, so it is removed once both signals are read.
  platform::trace::SetErrorHandler(nullptr);

  ASSERT_TRUE(t.GRPCCredentials);  // the general key's, the signal's failed
  EXPECT_NE(t.GRPCCredentials->rootsPEM.find("BEGIN CERTIFICATE"), std::string::npos);
  ASSERT_TRUE(m.GRPCCredentials);
  // The reports stand in the order of the two calls, traces first. Only the trace message names
  // its signal; the metric twin uses the general wording. The good general certificate, read for
  // both signals, adds nothing.
  EXPECT_EQ(reported, (std::vector<std::string>{
                          "failed to configure otlp traces exporter certificate '/empty.pem': "
                          "failed to append certificate to the cert pool",
                          "failed to configure otlp exporter certificate '/missing.pem': no "
                          "such file"}));
}

TEST(OtlpConfigTest, OptionsAfterTheEnvironmentReplaceIt) {
  SignalConfig s = tc::NewDefaultSignalConfig(tc::TraceTwin);
  readerOf({{"OTEL_EXPORTER_OTLP_HEADERS", "a=1,b=2"}}).ApplyGRPCEnvConfigs(tc::TraceTwin, s);
  // The option replaces the whole map instead of adding to it: a and b from the environment are
  // gone and only c is left.
  tc::WithHeaders({{"c", "3"}})(s);
  EXPECT_EQ(s.Headers, (std::map<std::string, std::string>{{"c", "3"}}));
}

}  // namespace
}  // namespace ksvotlp::otlpmetric::otlpconfig
